#pragma once

#include <map>
#include <string>

#include "rate_control/state_space.h"

namespace vemo::test {

/// Keys of a policy file with their JSON values. An empty value leaves the key out.
using policy_keys = std::map<std::string, std::string>;

/// A policy with two states, calm and congested, in which the bitrate goes 10 % up and down; plus `changes`.
inline std::string policy_json(policy_keys changes = {})
{
    changes.insert({{"CongestionSpace", "[0.5]"},
                    {"PolDeltaSourceRate", "[-10, 10]"},
                    {"PolDeltaFecRate", "[0]"},
                    {"PolDeltaArq", "[-1]"},
                    {"PolNum", "[2, 1]"}});
    for (const char* column : state_space::column_names) changes.try_emplace(column, "[]");

    std::string members;
    for (const auto& [key, value] : changes) {
        if (!value.empty()) members += (members.empty() ? "\"" : ", \"") + key + "\": " + value;
    }
    return "{" + members + "}";
}

/// The same with learning: the reward is the source packet rate, and the other state is in distance class 1.
inline std::string learning_json(policy_keys changes = {})
{
    changes.insert({{"Rweights", "[0, 1, 0, 0]"},
                    {"Rpowers", "[1, 1, 1, 1]"},
                    {"Rmin", "0"},
                    {"Qvalue", "[[0, 0], [0, 0]]"},
                    {"Qgamma", "0.5"},
                    {"Qalpha", "[0.5, 0.4]"},
                    {"Qalpha_diff", "[0.2, 0.1]"},
                    {"Qn0", "1000"},
                    {"Qp0", "1"},
                    {"Qp1", "0"},
                    {"Qskew", "0"},
                    {"Qalpha_skew", "[1, 2]"},
                    {"Qpexplore", "0"},
                    {"Qdistance", "[0.5]"},
                    {"Qlroots", "[]"},
                    {"Qvisit_steps", "[1, 1]"},
                    {"Qtd_max_episode", "1"},
                    {"Qtd_lambda", "0.5"},
                    {"Qtd_root", "1"},
                    {"Qtd_skew", "0"}});
    return policy_json(changes);
}

}  // namespace vemo::test

#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "rate_control/policy_settings.h"

namespace vemo {

/// Something is wrong with a policy file.
class parse_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A policy file with more values than the reader is let hold in memory.
class too_many_values : public parse_failure {
public:
    using parse_failure::parse_failure;
};

/// The JSON of a policy file, read as numbers whatever locale the host has set. Every failure is thrown as a
/// std::runtime_error. It lives only while one thread parses one file.
class policy_document {
public:
    // The JSON reader needs about 300 bytes for every value while it reads: 380 MB for a policy of 19,683
    // states and 64 actions with its value table. The bound on values keeps a mistaken file to about 2.5 GB,
    // far above what a policy can use: 2^23 values hold the table of 64 actions for 129,000 states. The bound
    // on bytes lets them be written with their decimals.
    static constexpr std::size_t max_bytes = std::size_t{128} << 20;
    static constexpr std::size_t max_values = std::size_t{1} << 23;
    // The JSON reader recurses.
    static constexpr int max_depth = 32;

    explicit policy_document(std::string_view text);
    ~policy_document();

    /// The text of a regular file of at most max_bytes.
    static std::string read_file(const std::string& path);

    /// For int, float and double.
    template <typename Number>
    Number scalar(const char* key) const;

    /// For int, float and double. A scalar reads as an empty array.
    template <typename Number>
    std::vector<Number> array(const char* key) const;

    /// An array of arrays. Nothing when it has no rows, or rows of different lengths.
    std::optional<action_table> as_2d_vector(const char* key) const;

private:
    std::unique_ptr<boost::property_tree::ptree> m_tree;
};

}  // namespace vemo

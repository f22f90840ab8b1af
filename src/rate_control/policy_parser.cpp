#include "rate_control/policy_parser.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "core/common/runtime/logger.h"
#include "rate_control/learning_parser.h"
#include "rate_control/policy_document.h"
#include "rate_control/policy_text.h"

namespace vemo {
namespace {

struct action_keys {
    const char* absolute;
    const char* relative;
};

constexpr std::array<action_keys, action_quantities> action_column_keys{{
    {"PolAbsSourceRate", "PolDeltaSourceRate"},
    {"PolAbsFec", "PolDeltaFecRate"},
    {"PolAbsArq", "PolDeltaArq"},
}};

bool is_action_rule(int entry)
{
    return entry == policy_settings::random_action || entry == policy_settings::round_robin;
}

/// Where the values first decrease, for the log; nothing when they never do.
std::optional<std::string> find_disorder(const std::vector<float>& values)
{
    const auto lower = std::ranges::is_sorted_until(values);
    if (lower == values.end()) return std::nullopt;
    return to_text(" index=", lower - values.begin(), " value=", *lower, " prev_value=", *(lower - 1));
}

/// Logs why the file is of no use. Always false.
bool reject(const policy_origin& origin, const std::string& reason, const char* id_label = " id=")
{
    VEMO_LOG(error, general) << "dual_rate_control::init - bad policy file " << origin.path << " - " << reason
                             << id_label << origin.id;
    return false;
}

void reject_json(const policy_origin& origin, const std::exception& error)
{
    reject(origin, to_text("failed to parse as json. ex=", error.what()));
}

/// Reads the keys that a policy cannot do without.
class policy_reader {
public:
    policy_reader(const policy_document& document, const policy_origin& origin)
        : m_document(document), m_origin(origin)
    {}

    std::optional<policy_settings> read()
    {
        try {
            if (!read_states() || !read_policy()) return std::nullopt;
            read_epsilon();
            read_exploring_step();
            read_actions();
        } catch (const std::runtime_error& error) {
            reject(m_origin, to_text("failed extracting data. ex=", error.what()));
            return std::nullopt;
        }
        parse_learning(m_document, m_origin, m_settings);
        if (!check_action_order() || !check_policy_entries()) return std::nullopt;
        return std::move(m_settings);
    }

private:
    bool read_states()
    {
        for (const char* name : state_space::column_names) {
            const auto thresholds = m_document.array<float>(name);
            if (const auto disorder = find_disorder(thresholds)) {
                return reject(m_origin, to_text("state not sorted. column ", name, *disorder));
            }
            VEMO_LOG(info, general) << "dual_rate_control::init file=" << m_origin.path << " col=" << name
                                    << " id=" << m_origin.id << " max_vals=["
                                    << joined_text<float>(thresholds, " ")
                                    << "] state_to_index=" << m_settings.states.size();
            m_settings.states.add_column(thresholds);
        }
        return true;
    }

    bool read_policy()
    {
        m_settings.policy = m_document.array<int>("PolNum");
        const std::uint64_t states = m_settings.states.size();
        const std::string sizes = to_text(" state_size=", states, " policy=", m_settings.policy.size());
        if (m_settings.policy.size() != states) {
            return reject(m_origin, "policy size different than state size." + sizes);
        }
        if (m_settings.states.non_empty_columns() == 0)
            return reject(m_origin, "all states are empty." + sizes);
        return true;
    }

    void read_epsilon()
    {
        try {
            m_settings.epsilon = m_document.scalar<float>("Epsilon");
            m_settings.explores = true;
            note("using epsilon greedy policy. epsilon=", m_settings.epsilon);
        } catch (const std::runtime_error& error) {
            note("no epsilon. error=", error.what());
        }
    }

    void read_exploring_step()
    {
        try {
            const int step = m_document.scalar<int>("RRorRandom");
            m_settings.explores = true;
            if (is_action_rule(step)) {
                m_settings.rr_or_random = step;
                note("using epsilon greedy policy. RR_or_random=", step);
            } else {
                VEMO_LOG(error, general) << "dual_rate_control::init - policy file " << m_origin.path
                                         << " - using epsilon greedy policy. invalid RR_or_random " << step
                                         << " id=" << m_origin.id;
            }
        } catch (const std::runtime_error& error) {
            note("no m_RRorRandom. error=", error.what());
        }
    }

    void read_actions()
    {
        for (std::size_t quantity = 0; quantity < action_quantities; ++quantity) {
            m_settings.actions[quantity] = read_action_column(action_column_keys[quantity]);
        }
    }

    action_column read_action_column(const action_keys& keys) const
    {
        try {
            return {.values = m_document.array<float>(keys.absolute), .absolute = true};
        } catch (const std::runtime_error& error) {
            note("column ", keys.absolute, " missing. error=", error.what(), ". trying ", keys.relative);
        }
        return {.values = m_document.array<float>(keys.relative), .absolute = false};
    }

    bool check_action_order() const
    {
        for (std::size_t quantity = 0; quantity < action_quantities; ++quantity) {
            const action_column& column = m_settings.actions[quantity];
            const action_keys& keys = action_column_keys[quantity];
            if (const auto disorder = find_disorder(column.values)) {
                const char* name = column.absolute ? keys.absolute : keys.relative;
                return reject(m_origin, to_text("column ", name, " not sorted", *disorder));
            }
        }
        return true;
    }

    bool check_policy_entries() const
    {
        const std::int64_t actions = m_settings.action_count();
        const auto is_legal = [actions](int entry) {
            return is_action_rule(entry) || (entry >= 1 && entry <= actions);
        };
        const std::string sizes = to_text(" delta_src=", m_settings.actions[source_action].size(),
                                          " delta_fec=", m_settings.actions[fec_action].size(),
                                          " delta_arq=", m_settings.actions[arq_action].size());

        const auto [min, max] = std::ranges::minmax(m_settings.policy);
        if (!is_legal(min)) return reject(m_origin, to_text("illegal minimum policy ", min, sizes), " id = ");
        if (max > actions || (!is_legal(max) && min != policy_settings::round_robin)) {
            return reject(m_origin, to_text("illegal max policy max=", max, " min=", min, sizes));
        }
        const auto illegal = std::ranges::find_if_not(m_settings.policy, is_legal);
        if (illegal != m_settings.policy.end()) {
            return reject(m_origin, to_text("illegal policy ", *illegal, sizes));
        }
        if (actions == 0 || actions > std::numeric_limits<int>::max()) {
            return reject(m_origin, to_text("illegal number of actions ", actions, sizes));
        }
        return true;
    }

    template <typename... Pieces>
    void note(const Pieces&... pieces) const
    {
        VEMO_LOG(info, general) << "dual_rate_control::init - policy file " << m_origin.path << " - "
                                << to_text(pieces...) << " id=" << m_origin.id;
    }

    const policy_document& m_document;
    const policy_origin& m_origin;
    policy_settings m_settings;
};

}  // namespace

std::optional<policy_settings> parse_policy_file(const policy_origin& origin)
{
    VEMO_LOG(info, general) << "dual_rate_control::init file=" << origin.path << " id=" << origin.id;
    try {
        return parse_policy_text(policy_document::read_file(origin.path), origin);
    } catch (const std::exception& error) {
        reject_json(origin, error);
        return std::nullopt;
    }
}

std::optional<policy_settings> parse_policy_text(std::string_view text, const policy_origin& origin)
{
    try {
        const policy_document document(text);
        return policy_reader(document, origin).read();
    } catch (const too_many_values& error) {
        reject(origin, error.what());
        return std::nullopt;
    } catch (const std::exception& error) {
        reject_json(origin, error);
        return std::nullopt;
    }
}

}  // namespace vemo

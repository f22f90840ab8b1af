/*
 * Reads the reward and learning keys of a policy document into the settings in a fixed order,
 * where later steps rely on what earlier ones stored and checked. Values are written straight into
 * the caller's settings, so those read before a failure remain. A failure takes one of two forms:
 * require drops the value table before it throws, while a plain parse_failure ends the reading but
 * leaves the table. Whatever happened, a last check compares the table with the parsed actions and
 * states and discards it if they disagree.
 */
#include "rate_control/learning_parser.h"

#include <algorithm>
#include <functional>

#include "core/common/runtime/logger.h"
#include "rate_control/policy_text.h"

namespace vemo {
namespace {

constexpr std::size_t reward_terms = 4;

// NaN fails both comparisons and so is rejected.
bool is_probability(double value)
{
    return value >= 0 && value <= 1;
}

// Holds references only, so the document, origin and settings must outlive it. One object serves
// one call of read.
class learning_reader {
public:
    learning_reader(const policy_document& document, const policy_origin& origin, policy_settings& settings)
        : m_document(document), m_origin(origin), m_settings(settings), m_learning(settings.learning)
    {}

    // read_core and check_core must come before the steps below them: those compare their sizes
    // with alpha, and reset_visit_steps needs alpha to be non-empty.
    void read()
    {
        try {
            read_reward();
            read_core();
            check_core();
            read_distances();
            read_visit_rules();
            check_visit_rules();
            read_table_mode();
            read_episodes();
        } catch (const std::runtime_error& error) {
            note(" - error=", error.what(), ". id=", m_origin.id);
        }
        // Stands outside the try block because read_core may already have stored a table when a
        // later key failed.
        check_value_table();
    }

private:
    void read_reward()
    {
        reward_settings& reward = m_settings.reward;
        // The order here fixes the meaning of the positions in Rweights and Rpowers: the first
        // number belongs to fec, the second to source, the third to lost and the fourth to
        // loss_ratio.
        const std::array<reward_term*, reward_terms> terms{&reward.fec, &reward.source, &reward.lost,
                                                           &reward.loss_ratio};
        const auto weights = m_document.array<double>("Rweights");
        // The size is checked before the loop indexes the vector. As the reward is read first, a
        // failure here ends the reading before Qvalue is reached.
        require(weights.size() == reward_terms,
                "bad reward weights vector in column Rweights. expected size=4");
        for (std::size_t i = 0; i < reward_terms; ++i) terms[i]->weight = weights[i];

        const auto powers = m_document.array<double>("Rpowers");
        require(powers.size() == reward_terms, "bad reward powers vector in column Rpowers. expected size=4");
        for (std::size_t i = 0; i < reward_terms; ++i) terms[i]->power = powers[i];

        reward.minimum = m_document.scalar<double>("Rmin");
    }

    void read_core()
    {
        m_learning.values = m_document.as_2d_vector("Qvalue");
        m_learning.gamma = m_document.scalar<double>("Qgamma");
        m_learning.alpha = m_document.array<double>("Qalpha");
        m_learning.alpha_diff = m_document.array<double>("Qalpha_diff");
        m_learning.n0 = m_document.scalar<double>("Qn0");
        m_learning.p0 = m_document.scalar<double>("Qp0");
        m_learning.p1 = m_document.scalar<double>("Qp1");
        m_learning.skew = m_document.scalar<double>("Qskew");
        m_learning.alpha_skew = m_document.array<double>("Qalpha_skew");
        m_learning.pexplore = m_document.scalar<double>("Qpexplore");
    }

    void check_core()
    {
        require(is_probability(m_learning.pexplore), "Qpexplore must be a probablity");
        // Zero is accepted here and for Qn0.
        require(m_learning.skew >= 0, "Qskew must be positive");
        require(m_learning.n0 >= 0, "Qn0 must be positive");
        require(is_probability(m_learning.p0), "Qp0 must be between 0 and 1");
        require(is_probability(m_learning.p1), "Qp1 must be between 0 and 1");
        // Each may be valid alone and the pair still fail: 0.6 and 0.5 add up to 1.1.
        require(m_learning.p0 + m_learning.p1 <= 1, "Qp0+Qp1 must be <= 1");
        // The log line below reads alpha[0], and reset_visit_steps later writes to the front of a
        // vector of the same size.
        require(!m_learning.alpha.empty(), "Qalpha must be non-empty vector");

        const reward_settings& reward = m_settings.reward;
        VEMO_LOG(info, general) << "dual_rate_control::init using q-learing, reward_fec=" << reward.fec.weight
                                << " reward_src=" << reward.source.weight
                                << " reward_lost=" << reward.lost.weight << " gamma=" << m_learning.gamma
                                << " alpha0=" << m_learning.alpha[0] << " n0=" << m_learning.n0
                                << " p0=" << m_learning.p0 << " p1=" << m_learning.p1
                                << " skew=" << m_learning.skew;
    }

    /// The distances are stored only when every class has all its settings.
    void read_distances()
    {
        const auto distance = m_document.array<double>("Qdistance");
        const std::size_t classes = m_learning.alpha.size();
        // The distances are the borders between classes, so there is one fewer of them than of
        // alphas: three alphas need two distances, and a single alpha needs an empty list.
        if (distance.size() + 1 != classes) {
            throw parse_failure(
                to_text("bad q-learning distance and alpha size mismatch. distances column Qdistance size=",
                        distance.size(), " alpha column Qalpha size=", classes));
        }
        if (m_learning.alpha_diff.size() != classes) {
            throw parse_failure("bad q-learning " + size_mismatch("alpha_diff", m_learning.alpha_diff));
        }
        if (m_learning.alpha_skew.size() != classes) {
            throw parse_failure("bad q-learning " + size_mismatch("alpha_skew", m_learning.alpha_skew));
        }
        // Equal neighbours are refused as well, so 1, 2, 2 fails just as 1, 3, 2 does.
        if (std::ranges::adjacent_find(distance, std::greater_equal()) != distance.end()) {
            throw parse_failure("bad q-learning distance - not increasing. column Qdistance");
        }
        for (std::size_t i = 0; i < classes; ++i) {
            // For each class, alpha_diff may equal alpha but not exceed it.
            if (m_learning.alpha_diff[i] <= m_learning.alpha[i]) continue;
            throw parse_failure(to_text("bad q-learning alpha - alpha_diff > alpha. index=", i));
        }
        m_learning.distance = distance;
    }

    void read_visit_rules()
    {
        // The fallback is in place before the keys are read, so it stands whenever Qvisit_steps is
        // not taken.
        reset_visit_steps();
        const auto lroots = m_document.array<double>("Qlroots");
        // A wrong size is only noted, here and for visit_steps, and the reading goes on.
        if (lroots.size() == m_learning.alpha.size()) {
            m_learning.lroots = lroots;
            note(" using lroots of size=", lroots.size());
        } else {
            note(" not using lroots - ", size_mismatch("lroots", lroots));
        }

        const auto visit_steps = m_document.array<double>("Qvisit_steps");
        if (visit_steps.size() == m_learning.alpha.size()) {
            m_learning.visit_steps = visit_steps;
        } else {
            note(" not using visit_steps - ", size_mismatch("visit_steps", visit_steps));
        }
    }

    void check_visit_rules()
    {
        // Has to run before the test of alpha below, which asks whether any lroots are left.
        if (!is_usable("lroots", m_learning.lroots, 0.5)) m_learning.lroots.clear();
        if (!is_usable("visit_steps", m_learning.visit_steps, 0)) reset_visit_steps();
        // Alpha needs an order only when there are no lroots. Equal neighbours pass: 0.5, 0.5, 0.1
        // is accepted, while 0.1, 0.5 is not.
        if (m_learning.lroots.empty() && !std::ranges::is_sorted(m_learning.alpha, std::greater())) {
            // read_distances has already stored these, so they are taken back along with the
            // rejected order of alpha. The value table stays.
            m_learning.distance.clear();
            throw parse_failure("bad q-learning alpha - not decreasing. column Qalpha");
        }
    }

    void read_table_mode()
    {
        // The inner try keeps a missing Qdouble from ending the reading, so the episode keys are
        // still read.
        try {
            const int mode = m_document.scalar<int>("Qdouble");
            // Other numbers leave the mode as it was, so the cast cannot produce a value outside
            // the two tested here.
            if (mode == 1 || mode == 2) m_learning.mode = static_cast<table_mode>(mode);
            note(" double q-learning=", static_cast<int>(m_learning.mode));
        } catch (const std::runtime_error&) {
            note(" not using double q-learning. missing value in column Qdouble");
        }
    }

    void read_episodes()
    {
        // Unlike normTD below, this key is read outside the inner try: without it the reading ends
        // here.
        const int max_episode = m_document.scalar<int>("Qtd_max_episode");
        try {
            m_learning.norm_td = m_document.scalar<double>("normTD");
        } catch (const std::runtime_error&) {
            // The default serves.
        }
        if (max_episode <= 0) return note(" not using TD(lambda)");

        m_learning.max_episode = max_episode;
        m_learning.td_lambda = m_document.scalar<double>("Qtd_lambda");
        if (!is_probability(m_learning.td_lambda)) {
            // Takes back the assignment above, so that a longer episode is not left paired with a
            // lambda that was refused.
            m_learning.max_episode = 1;
            throw parse_failure("Qtd_lambda must be between 0 and 1");
        }
        m_learning.td_root = m_document.scalar<double>("Qtd_root");
        m_learning.td_skew = m_document.scalar<double>("Qtd_skew");
        note(" using TD(lambda) with lambda=", m_learning.td_lambda, " max_episode=", max_episode,
             " norm_TD=", m_learning.norm_td, " TD_root=", m_learning.td_root,
             " TD_skew=", m_learning.td_skew);
    }

    void check_value_table()
    {
        // Every update reads the first entry of these three.
        if (m_learning.alpha.empty() || m_learning.alpha_diff.empty() || m_learning.alpha_skew.empty()) {
            m_learning.values.reset();
        }
        if (!m_learning.values) return note(" - not using q-learning. empty values. id=", m_origin.id);

        const std::size_t rows = m_learning.values->actions;
        const std::size_t columns = m_learning.values->states;
        VEMO_LOG(info, general) << "dual_rate_control::init - " << m_origin.path << " - q_value size=" << rows
                                << "x" << columns << " id=" << m_origin.id;
        // Rows stand for actions and columns for states. With 9 actions and 12 states only a table
        // of 9 by 12 is kept, since any other shape would not match the indexes that the settings
        // give. Only the first mismatch is logged.
        if (static_cast<std::int64_t>(rows) != m_settings.action_count()) {
            discard_value_table(to_text("rows=", rows, " action_size=", m_settings.action_count()));
        } else if (columns != m_settings.states.size()) {
            discard_value_table(to_text("cols=", columns, " state_size=", m_settings.states.size()));
        }
    }

    void discard_value_table(const std::string& mismatch)
    {
        VEMO_LOG(error, general) << "dual_rate_control::init - " << m_origin.path << " - bad q_value. "
                                 << mismatch << " id=" << m_origin.id;
        m_learning.values.reset();
    }

    /// A condition without which there is no learning at all.
    void require(bool condition, const char* complaint)
    {
        if (condition) return;
        // The table goes before the throw, because the handler in read only logs and would
        // otherwise leave it to the final check.
        m_learning.values.reset();
        throw parse_failure(complaint);
    }

    void reset_visit_steps()
    {
        m_learning.visit_steps.assign(m_learning.alpha.size(), 0);
        // With three classes this gives 1, 0, 0. It needs a non-empty alpha, which check_core has
        // ensured, as front() on an empty vector is undefined.
        m_learning.visit_steps.front() = 1;
    }

    /// Whether all the values lie between `lowest` and 1.
    bool is_usable(const char* name, const std::vector<double>& values, double lowest) const
    {
        const auto bad = std::ranges::find_if(values, [lowest](double v) { return v < lowest || v > 1; });
        // An empty list has no bad value and counts as usable, so callers that care about
        // emptiness test for it themselves.
        if (bad == values.end()) return true;
        note(" not using ", name, " - bad ", name, " value ", fixed_point_text(*bad), " in index ",
             bad - values.begin(), " - must be between ", lowest, " and 1. ", name, " column Q", name);
        return false;
    }

    std::string size_mismatch(const char* name, const std::vector<double>& values) const
    {
        return to_text("alpha and ", name,
                       " size mismatch. alpha column Qalpha size=", m_learning.alpha.size(), " ", name,
                       " column Q", name, " size=", values.size());
    }

    template <typename... Pieces>
    void note(const Pieces&... pieces) const
    {
        VEMO_LOG(info, general) << "dual_rate_control::init - policy file " << m_origin.path
                                << to_text(pieces...);
    }

    const policy_document& m_document;
    const policy_origin& m_origin;
    policy_settings& m_settings;
    // Refers to the learning part of m_settings, so a write through it reaches the caller at once.
    learning_settings& m_learning;
};

}  // namespace

void parse_learning(const policy_document& document, const policy_origin& origin, policy_settings& settings)
{
    learning_reader(document, origin, settings).read();
}

}  // namespace vemo

/*
 * Feeds policy texts and files to the parser and checks both the verdict and the logged reason.
 * The texts come from policy_json and learning_json, which fill in a valid policy around the few
 * keys a row changes, so a row fails for its own mistake alone. Errors in the policy itself refuse
 * the whole file, while errors in the learning keys still yield settings, with learning reduced or
 * left out.
 */
#include "rate_control/policy_parser.h"

#include <filesystem>
#include <locale>

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "policy_json.h"
#include "rate_control/policy_document.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

std::optional<policy_settings> parse(const std::string& text)
{
    return parse_policy_text(text, {.path = "p.json", .id = "cam1"});
}

// The first zero is written before the loop counts down, so count must be at least 1; zeros(3)
// gives [0,0,0].
std::string zeros(std::size_t count)
{
    std::string array = "[0";
    while (--count > 0) array += ",0";
    return array + "]";
}

TEST(policy_parser, rejects_a_file_and_says_why)
{
    // 255 thresholds cut a column into 256 ranges. 256^9 is 2^72, whose low 64 bits are 0, so a
    // product that wrapped would match the empty PolNum and let the policy pass.
    policy_keys vast_space;
    for (const char* column : state_space::column_names) vast_space[column] = zeros(255);
    vast_space["PolNum"] = "[]";  // as many entries as 256^9 is in 64 bits

    const std::string crowded = std::to_string(policy_document::max_values + 1);
    // The base policy has 2 x 1 x 1 = 2 actions, numbered from 1, so a PolNum of 3 is too high and
    // 0 is refused wherever it stands. An absolute list takes the place of its delta list even
    // when empty, which leaves 0 actions; three lists of 2000 make 8,000,000,000, a count that
    // must not wrap in 32 bits. Brackets inside strings must not count towards the nesting.
    const std::pair<std::string, std::string> rows[] = {
        {"", "bad policy file p.json - failed to parse as json"},
        {policy_json().substr(0, 50), "failed to parse as json"},
        {std::string(1'000'000, '['), "nested too deeply"},
        {R"(["\"", "]]]]]]]]]]", )" + std::string(35, '['), "nested too deeply"},
        {zeros(policy_document::max_values + 1),
         "bad policy file p.json - too many values. values=" + crowded +
             " max=" + std::to_string(policy_document::max_values) + " id=cam1"},
        {policy_json({{"BurstSpace", ""}}), "failed extracting data"},
        {policy_json({{"BurstSpace", "[\"one\"]"}}), "failed extracting data"},
        {policy_json({{"PolNum", "[1.5, 1]"}}), "failed extracting data"},
        {policy_json({{"PolDeltaFecRate", ""}}), "failed extracting data"},
        {policy_json({{"ChlossSpace", "[1, 3, 2]"}}),
         "state not sorted. column ChlossSpace index=2 value=2 prev_value=3"},
        {policy_json({{"PolNum", "[1]"}}), "policy size different than state size. state_size=2 policy=1"},
        {policy_json(vast_space), "policy size different than state size"},
        {policy_json({{"CongestionSpace", "[]"}, {"PolNum", "[1]"}}), "all states are empty"},
        {policy_json({{"PolAbsFec", "[5, 4]"}}), "column PolAbsFec not sorted index=1"},
        {policy_json({{"PolNum", "[0, 1]"}}),
         "illegal minimum policy 0 delta_src=2 delta_fec=1 delta_arq=1 id = cam1"},
        {policy_json({{"PolNum", "[1, 3]"}}), "illegal max policy max=3 min=1"},
        {policy_json({{"PolNum", "[-2, -1]"}}), "illegal max policy max=-1 min=-2"},
        {policy_json({{"PolNum", "[-3, 0]"}}), "illegal policy 0"},
        {policy_json({{"PolAbsArq", "[]"}, {"PolNum", "[-2, -3]"}}), "illegal number of actions 0"},
        {learning_json(
             {{"PolAbsSourceRate", zeros(2000)}, {"PolAbsFec", zeros(2000)}, {"PolAbsArq", zeros(2000)}}),
         "illegal number of actions 8000000000"},
    };
    for (const auto& [text, complaint] : rows) {
        // A new capture per row keeps an earlier row's complaint from satisfying a later check.
        log_capture log(log_level::error);
        EXPECT_FALSE(parse(text)) << complaint;
        EXPECT_THAT(log.text(), HasSubstr(complaint));
    }
}

TEST(policy_parser, refuses_what_is_not_a_regular_file_of_sane_size)
{
    const temp_dir directory;
    // Opening a pipe that nobody writes to can block forever, so the parser has to refuse it
    // without waiting for data. The assertion matters because without the pipe this case would
    // just repeat the missing file.
    ASSERT_EQ(mkfifo(directory.file("pipe").c_str(), 0600), 0);
    // The file begins with a valid policy and is then stretched to 64 GiB, so its size has to be
    // noticed before it is read into memory.
    std::filesystem::resize_file(directory.write("huge", policy_json()), std::uintmax_t{1} << 36);
    for (const char* name : {"missing", ".", "pipe", "huge"}) {
        log_capture log(log_level::error);
        EXPECT_FALSE(parse_policy_file({.path = directory.file(name), .id = "cam1"})) << name;
        EXPECT_THAT(log.text(), HasSubstr("failed to parse as json"));
    }
}

TEST(policy_parser, accepts_the_optional_forms)
{
    // The two equal thresholds make three states, one per PolNum entry; a BurstSpace that is a
    // plain number adds none. Two source deltas times two FEC values give four actions, which
    // makes 4 the highest valid number. The brackets in the comment are text, not nesting.
    const auto settings = parse(policy_json({{"CongestionSpace", "[0.5, 0.5]"},
                                             {"BurstSpace", "7"},
                                             {"PolNum", "[-3, -2, 4]"},
                                             {"PolAbsFec", "[5, 5]"},
                                             {"RRorRandom", "7"},
                                             {"comment", "\"" + std::string(100, '[') + "\""}}));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->actions[fec_action].absolute);
    EXPECT_FALSE(settings->actions[source_action].absolute);
    EXPECT_TRUE(settings->explores);
    EXPECT_EQ(settings->rr_or_random, policy_settings::random_action);
}

TEST(policy_parser, ignores_the_hosts_locale)
{
    struct decimal_comma : std::numpunct<char> {
        // With a dot that separates groups of three digits, a parser that followed the global
        // locale could read 12.500 as 12500.
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new decimal_comma));
    const auto settings = parse(policy_json({{"PolAbsFec", "[12.500]"}}));
    // Restored before the assertions, since a failed ASSERT_TRUE returns at once and would leave
    // the comma locale to later tests.
    std::locale::global(previous);
    ASSERT_TRUE(settings);
    EXPECT_THAT(settings->actions[fec_action].values, ElementsAre(12.5));
}

TEST(policy_parser, a_mistake_in_the_learning_keys_only_limits_the_learning)
{
    enum outcome { none, without_neighbors, full };
    const struct {
        // These win over the defaults, because insert in learning_json keeps a key that is already
        // present.
        policy_keys changes;
        outcome learning;
        const char* line;
    } rows[] = {
        {{}, full, "using TD(lambda) with lambda=0.5 max_episode=1"},
        {{{"Rweights", "[1, 2, 3]"}}, none, "bad reward weights vector in column Rweights. expected size=4"},
        {{{"Rpowers", "[1]"}}, none, "bad reward powers vector"},
        {{{"Qvalue", "[[0, 0], [0]]"}}, none, "dimentions mismatch d1=2 d2=2 column_size=1"},
        {{{"Qvalue", "[[0, 0]]"}}, none, "bad q_value. rows=1 action_size=2"},
        {{{"Qvalue", "[[0], [0]]"}}, none, "bad q_value. cols=1 state_size=2"},
        {{{"Qgamma", ""}}, none, "not using q-learning"},
        {{{"Qalpha", "[]"}}, none, "Qalpha must be non-empty vector"},
        {{{"Qalpha", "[]"}, {"Qpexplore", ""}}, none, "not using q-learning"},
        {{{"Qalpha_diff", "[]"}}, none, "alpha and alpha_diff size mismatch"},
        {{{"Qalpha_skew", ""}}, none, "not using q-learning"},
        {{{"Qpexplore", "1.5"}}, none, "Qpexplore must be a probablity"},
        {{{"Qp1", "0.5"}}, none, "Qp0+Qp1 must be <= 1"},
        {{{"Qdistance", "[1, 2]"}}, without_neighbors, "distance and alpha size mismatch"},
        {{{"Qalpha_skew", "[1]"}}, without_neighbors, "alpha and alpha_skew size mismatch"},
        {{{"Qalpha_diff", "[0.2, 0.5]"}}, without_neighbors, "alpha_diff > alpha. index=1"},
        {{{"Qalpha", "[0.4, 0.5]"}}, without_neighbors, "bad q-learning alpha - not decreasing"},
        {{{"Qalpha", "[0.4, 0.5]"}, {"Qlroots", "[1, 1]"}}, full, "using lroots of size=2"},
        {{{"Qalpha", "[0.4, 0.5]"}, {"Qlroots", "[1, 0.4]"}}, without_neighbors, "value 0.400000 in index 1"},
        {{{"Qvisit_steps", "[1, 2]"}},
         full,
         "bad visit_steps value 2.000000 in index 1 - must be between 0 and 1"},
        {{{"Qdouble", "5"}}, full, "double q-learning=0"},
        {{{"Qtd_max_episode", "0"}}, full, "not using TD(lambda)"},
        {{{"Qtd_lambda", "2"}}, full, "Qtd_lambda must be between 0 and 1"},
    };
    for (const auto& row : rows) {
        log_capture log;
        const auto settings = parse(learning_json(row.changes));
        ASSERT_TRUE(settings) << row.line;
        const learning_settings& learning = settings->learning;
        // No values means no learning at all; values without distances mean that a state learns
        // without its neighbors. Qalpha of 0.4, 0.5 costs the neighbors because it rises, but is
        // accepted once valid Qlroots are given.
        EXPECT_EQ(!learning.values            ? none
                  : learning.distance.empty() ? without_neighbors
                                              : full,
                  row.learning)
            << row.line;
        EXPECT_THAT(log.text(), HasSubstr(row.line));
    }
}

}  // namespace
}  // namespace vemo::test

#include "rate_control/policy_document.h"

#include <filesystem>
#include <istream>
#include <locale>
#include <streambuf>

// The JSON reader includes a deprecated header, which complains unless this is defined.
#ifndef BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#endif
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/common/runtime/logger.h"
#include "core/common/runtime/vemo_file.h"
#include "rate_control/policy_text.h"

namespace vemo {
namespace {

using boost::property_tree::ptree;

void check_length(std::uintmax_t bytes)
{
    if (bytes > policy_document::max_bytes) throw parse_failure("the file is too large");
}

/// Refuses a text that would exhaust the stack or the memory of the JSON reader.
void check_shape(std::string_view text)
{
    int depth = 0;
    std::size_t values = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string) {
            if (c == '\\') ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > policy_document::max_depth) throw parse_failure("nested too deeply");
            ++values;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',') {
            ++values;
        }
    }
    if (values > policy_document::max_values)
        throw too_many_values(
            to_text("too many values. values=", values, " max=", policy_document::max_values));
}

/// Lets the JSON reader read a text in place, where a string stream would hold two more copies of it.
class text_buffer : public std::streambuf {
public:
    explicit text_buffer(std::string_view text)
    {
        // The get area is only read.
        char* const begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

template <typename Number>
Number to_number(const ptree& node)
{
    using translator = typename boost::property_tree::translator_between<std::string, Number>::type;
    return node.get_value<Number>(translator(std::locale::classic()));
}

}  // namespace

policy_document::policy_document(std::string_view text) : m_tree(std::make_unique<ptree>())
{
    check_length(text.size());
    check_shape(text);
    text_buffer buffer(text);
    std::istream input(&buffer);
    boost::property_tree::read_json(input, *m_tree);
}

policy_document::~policy_document() = default;

std::string policy_document::read_file(const std::string& path)
{
    // This throws for a pipe or a device too, which could block or never end.
    const std::uintmax_t bytes = std::filesystem::file_size(path);
    check_length(bytes);
    std::string text(bytes, '\0');
    const byte_span into(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    // Not a file stream, which cannot be opened close-on-exec.
    vemo_file file;
    const bool read = file.open(path, vemo_file::mode::read) && file.read(into) == into.size();
    if (!read) throw parse_failure("cannot read the file");
    return text;
}

template <typename Number>
Number policy_document::scalar(const char* key) const
{
    return to_number<Number>(m_tree->get_child(key));
}

template <typename Number>
std::vector<Number> policy_document::array(const char* key) const
{
    std::vector<Number> numbers;
    for (const auto& element : m_tree->get_child(key)) numbers.push_back(to_number<Number>(element.second));
    return numbers;
}

std::optional<action_table> policy_document::as_2d_vector(const char* key) const
{
    const ptree& rows = m_tree->get_child(key);
    if (rows.empty()) return std::nullopt;

    // The table grows row by row, so a long first row cannot make it larger than the file.
    action_table table{.actions = rows.size(), .states = rows.front().second.size(), .cells = {}};
    for (const auto& [name, row] : rows) {
        if (row.size() != table.states) {
            VEMO_LOG(error, general) << "dual_rate_control::as_2d_vector - dimentions mismatch d1="
                                     << table.actions << " d2=" << table.states
                                     << " column_size=" << row.size();
            return std::nullopt;
        }
        for (const auto& element : row) table.cells.push_back(to_number<double>(element.second));
    }
    return table;
}

template int policy_document::scalar(const char*) const;
template float policy_document::scalar(const char*) const;
template double policy_document::scalar(const char*) const;
template std::vector<int> policy_document::array(const char*) const;
template std::vector<float> policy_document::array(const char*) const;
template std::vector<double> policy_document::array(const char*) const;

}  // namespace vemo

#include "yaml/reasons.hpp"

namespace yaml {

namespace {

std::string_view line_of(std::string_view text, size_t line) {
    size_t start = 0;
    for (size_t n = 1; n < line && start != std::string_view::npos; ++n) {
        start = text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos || start > text.size()) return {};
    return text.substr(start, text.find('\n', start) - start);
}

// A key written as "port:9003" or "port：9003": a colon with no space after it, or a full-width
// one, which YAML does not take for the key's colon.
bool colon_without_space(std::string_view line) {
    if (line.find("\xEF\xBC\x9A") != std::string_view::npos) return true;  // ：
    const size_t colon = line.find(':');
    return colon != std::string_view::npos && colon + 1 < line.size() && line[colon + 1] != ' ' &&
           line[colon + 1] != '\t' && line[colon + 1] != '\r';
}

std::string plain_reason(const std::string& problem, const std::string& context,
                         std::string_view line, std::string_view key_line) {
    auto has = [](const std::string& text, const char* part) {
        return text.find(part) != std::string::npos;
    };
    // An escape first: a bad escape on a line indented with a tab is about the escape.
    if (has(problem, "unknown escape") || has(problem, "hexdecimal number") ||
        has(problem, "escape"))
        return "双引号中的 \\ 被当作转义符：Windows 路径请改用单引号，或把每个 \\ 写成 \\\\";
    const bool tab_indent =
        line.substr(0, line.find_first_not_of(" \t")).find('\t') != std::string_view::npos;
    if (has(problem, "tab") || (has(problem, "cannot start any token") && tab_indent))
        return "缩进中用了制表符（Tab），请改用空格";
    if (has(context, "quoted scalar") && has(problem, "end of stream")) return "引号没有闭合";
    if (has(context, "flow sequence")) return "方括号 [ 没有闭合，或项之间缺少逗号";
    if (has(context, "flow mapping")) return "花括号 { 没有闭合，或项之间缺少逗号";
    if (has(problem, "mapping values are not allowed"))
        return "这里不能有“键: 值”：可能是缩进不对，或值中的冒号需要加引号";
    if (has(problem, "could not find expected ':'"))
        return colon_without_space(key_line) ? KEY_COLON_ADVICE : "键后面缺少冒号";
    if (has(context, "block mapping") || has(context, "block collection"))
        return "缩进没有对齐：同一层的项须从同一列开始";
    return {};
}

}  // namespace

std::string plain_syntax_reason(const std::string& problem, const std::string& context,
                                std::string_view text, size_t line, size_t began) {
    const std::string reason =
        plain_reason(problem, context, line_of(text, line), line_of(text, began));
    if (reason.empty()) return {};
    // A key without its colon is found only at the next line: the key's own line is the one.
    if (problem.find("could not find expected ':'") != std::string::npos)
        return reason + "（第 " + std::to_string(began) + " 行）";
    // A quote, a bracket or a brace left open: where it began tells more than where it ended.
    const bool construct =
        context.find("quoted") != std::string::npos || context.find("flow") != std::string::npos;
    if (construct && began != line)
        return reason + "（第 " + std::to_string(began) + " 行开始，到第 " + std::to_string(line) +
               " 行仍未结束）";
    return reason + "（第 " + std::to_string(line) + " 行）";
}

}  // namespace yaml

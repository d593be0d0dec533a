// A document is read as PyYAML's safe loader reads it, or refused; never as another value.
// Refused by design although that loader reads them: a value holding itself, "=" but as a plain
// key, a scalar's tag on a collection, a tag on a merged value, an !!omap/!!pairs item by alias
// or with "<<", numbers not in ASCII YAML/Python forms, !!binary that is not base64.
#pragma once
#include <atomic>
#include <stdexcept>
#include <string>

#include "yaml/value.hpp"

namespace yaml {

// Parses one YAML document. Throws std::runtime_error, naming the line, on what it refuses: a
// syntax error, an unknown tag, an alias to nothing, several documents, a value its tag's type
// cannot hold, collection keys, the bounds (256 levels, 1,000,000 nodes), and the above.
// Text that is not UTF-8 is refused with the line of its first such byte. A raised `stop`
// ends the read with Stopped.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("读取已停止") {}
};
Value parse_yaml(const std::string& text, const std::atomic<bool>* stop = nullptr);

// The YAML 1.1 type of a plain scalar. Runs in time linear in the text, without recursion.
Value resolve_plain_scalar(const std::string& text);

}  // namespace yaml

#pragma once
// The failure of an operator tool (the publisher, the self-update worker): the message it
// prints and the exit code it ends with, so scripts can tell failures apart. Each tool
// keeps its own table of codes and catches this once, in main.

#include <stdexcept>
#include <string>

namespace k9 {

class ExitError : public std::runtime_error {
public:
    ExitError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace k9

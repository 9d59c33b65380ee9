// Sets or unsets an environment variable for the lifetime of the object and puts the
// earlier value back afterwards. Tests only: the environment is process-wide, so no
// other thread may read it meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quillmar::test {

class ScopedEnv {
  public:
    // `value` none: the variable is unset.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quillmar::test

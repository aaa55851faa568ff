// Sets (or, for a null value, removes) one environment variable for the guard's lifetime; the
// variable is removed again when the guard goes.
#pragma once

#include <stdlib.h>

namespace mirelo {

class EnvGuard {
  public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() { ::unsetenv(name_); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    const char* name_;
};

}  // namespace mirelo

#include "base/result.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace mirelo {

IoError IoError::from_errno(int err) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (err) {
        case ENOENT: kind = IoErrorKind::NotFound; break;
        case EEXIST: kind = IoErrorKind::AlreadyExists; break;
        case EACCES:
        case EPERM: kind = IoErrorKind::PermissionDenied; break;
        case EINVAL: kind = IoErrorKind::InvalidInput; break;
        default: break;
    }
    // The text the operating system gives, followed by its code, as users see it in messages.
    return {kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

CorruptData::CorruptData(std::string path, std::string detail)
    : std::runtime_error("database file " + path + " is damaged: " + detail),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

}  // namespace mirelo

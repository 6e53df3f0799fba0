/*
 * Maps system error numbers to short reason codes, with errors a user cannot tell apart sharing
 * one code (EACCES/EPERM, ENOSPC/EDQUOT, EMFILE/ENFILE). Any other number, zero included, gives
 * empty text.
 */
#include "core/SystemErrorCode.h"

#include <cerrno>

namespace vantorel {

std::string systemErrorCode(int error) {
    switch (error) {
    case ENOENT: return "not_found";
    case EACCES:
    case EPERM: return "permission";
    case EROFS: return "read_only";
    case ENOSPC:
    case EDQUOT: return "no_space";
    case ENOTDIR: return "not_a_folder";
    case EISDIR: return "is_a_folder";
    case EEXIST: return "exists";
    case ELOOP: return "link_loop";
    case EIO: return "io";
    case ENAMETOOLONG: return "name_too_long";
    case EMFILE:
    case ENFILE: return "too_many_files";
    default: return {};
    }
}

} // namespace vantorel

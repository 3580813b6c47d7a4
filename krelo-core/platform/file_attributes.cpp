#include "krelo-core/platform/file_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace krelo::platform {
namespace {

bool no_attributes_here(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Reads a list or a value whose size the call reports: asked for the size
// first, then read, again when it grew in between (ERANGE). 0, or the errno.
template <class Call>
int read_sized(Call call, std::string& out) {
    for (;;) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) return errno;
        out.resize(static_cast<std::size_t>(size));
        if (size == 0) return 0;
        const ssize_t got = call(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
}

// The names of a list the kernel gives: each ends with a NUL.
std::set<std::string> names_of(const std::string& list) {
    std::set<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) names.insert(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

}  // namespace

bool attribute_set_by_system(std::string_view name) { return name.starts_with("security."); }

int copy_extended_attributes(const std::filesystem::path& from, int to) {
    std::string list;
    if (const int err = read_sized([&](char* b, std::size_t n) { return ::llistxattr(from.c_str(), b, n); }, list);
        err != 0)
        return no_attributes_here(err) ? 0 : err;
    const std::set<std::string> wanted = names_of(list);

    std::string own_list;
    if (const int err = read_sized([&](char* b, std::size_t n) { return ::flistxattr(to, b, n); }, own_list); err != 0)
        return no_attributes_here(err) ? 0 : err;
    for (const auto& name : names_of(own_list)) {
        if (attribute_set_by_system(name) || wanted.contains(name)) continue;
        if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return errno;
    }

    std::string value;
    for (const auto& name : wanted) {
        if (attribute_set_by_system(name)) continue;
        const int err =
            read_sized([&](char* b, std::size_t n) { return ::lgetxattr(from.c_str(), name.c_str(), b, n); }, value);
        if (err == ENODATA) continue;  // removed since the list was read
        if (err != 0) return err;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
    }
    return 0;
}

}  // namespace krelo::platform

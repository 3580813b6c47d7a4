// Groups of this machine for the trust rule's rows, read from /etc/group and
// /etc/passwd directly (not through the code under test): one that no
// account but the test's user is in, and one another account is in.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace krelo::testing {

struct GroupLine {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

// name:x:uid:gid:... and name:x:gid:member,member
inline std::vector<std::vector<std::string>> colon_records(const char* file) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, ':');) fields.push_back(f);
        if (line.ends_with(':')) fields.emplace_back();
        out.push_back(std::move(fields));
    }
    return out;
}

inline std::vector<GroupLine> group_lines() {
    std::vector<GroupLine> out;
    for (const auto& f : colon_records("/etc/group")) {
        if (f.size() < 4) continue;
        GroupLine g{f[0], static_cast<gid_t>(std::stoul(f[2])), {}};
        std::stringstream members(f[3]);
        for (std::string m; std::getline(members, m, ',');)
            if (!m.empty()) g.members.push_back(m);
        out.push_back(std::move(g));
    }
    return out;
}

// The accounts whose own group each gid is, by name.
inline std::multimap<gid_t, std::string> primary_groups(std::string* own_name = nullptr) {
    std::multimap<gid_t, std::string> out;
    for (const auto& f : colon_records("/etc/passwd")) {
        if (f.size() < 4) continue;
        out.emplace(static_cast<gid_t>(std::stoul(f[3])), f[0]);
        if (own_name != nullptr && static_cast<uid_t>(std::stoul(f[2])) == ::geteuid()) *own_name = f[0];
    }
    return out;
}

inline bool administrators_group_name(const std::string& name) { return name == "root" || name == "sudo"; }

// The first group, the administrators' aside, whose members besides this
// user (by its list or by their own group) are, or are not, none.
inline std::optional<gid_t> group_where_others_are(bool present) {
    std::string own;
    const auto primaries = primary_groups(&own);
    for (const auto& g : group_lines()) {
        if (administrators_group_name(g.name) || g.gid == 0) continue;
        bool others = false;
        for (const auto& m : g.members) others = others || m != own;
        auto [from, to] = primaries.equal_range(g.gid);
        for (auto it = from; it != to; ++it) others = others || it->second != own;
        if (others == present) return g.gid;
    }
    return std::nullopt;
}

// A private group, or one nobody is in.
inline std::optional<gid_t> group_with_no_member_but_us() { return group_where_others_are(false); }
// A shared group: another account is in it.
inline std::optional<gid_t> group_with_another_member() { return group_where_others_are(true); }

}  // namespace krelo::testing

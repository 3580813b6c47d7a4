// Result and Error: every fallible call returns a Result; callers add context
// as they learn what they were doing, and the error prints as the chain of
// contexts joined by ": ", outermost first.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <vector>

namespace krelo::protocol {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error with a kind tag (any enum); the kind survives added context.
    template <class Kind>
        requires std::is_enum_v<Kind>
    Error(Kind kind, std::string message)
        : kind_type_(&typeid(Kind)), kind_code_(static_cast<long long>(kind)) {
        chain_.push_back(std::move(message));
    }

    template <class Kind>
        requires std::is_enum_v<Kind>
    std::optional<Kind> kind() const {
        if (kind_type_ != nullptr && *kind_type_ == typeid(Kind)) return static_cast<Kind>(kind_code_);
        return std::nullopt;
    }

    template <class Kind>
        requires std::is_enum_v<Kind>
    bool is(Kind kind) const {
        auto k = this->kind<Kind>();
        return k && *k == kind;
    }

    template <class Kind>
        requires std::is_enum_v<Kind>
    Error& set_kind(Kind kind) & {
        kind_type_ = &typeid(Kind);
        kind_code_ = static_cast<long long>(kind);
        return *this;
    }
    template <class Kind>
        requires std::is_enum_v<Kind>
    Error&& set_kind(Kind kind) && {
        return std::move(set_kind(kind));
    }

    // Prepends what the caller was doing.
    Error& context(std::string what) & {
        chain_.insert(chain_.begin(), std::move(what));
        return *this;
    }
    Error&& context(std::string what) && { return std::move(context(std::move(what))); }

    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The innermost message: what actually failed.
    const std::string& root() const { return chain_.back(); }
    // The chain joined by ": ".
    std::string message() const {
        std::string out;
        for (std::size_t i = 0; i < chain_.size(); ++i) {
            if (i != 0) out += ": ";
            out += chain_[i];
        }
        return out;
    }

private:
    std::vector<std::string> chain_;
    const std::type_info* kind_type_ = nullptr;
    long long kind_code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class Kind>
    requires std::is_enum_v<Kind>
std::unexpected<Error> fail(Kind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}

// Adds context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> result, std::string what) {
    if (!result) result.error().context(std::move(what));
    return result;
}

}  // namespace krelo::protocol

// Propagates an error: `KRELO_TRY(auto x, expr);` or `KRELO_TRY_VOID(expr);`.
#define KRELO_CONCAT_INNER(a, b) a##b
#define KRELO_CONCAT(a, b) KRELO_CONCAT_INNER(a, b)
#define KRELO_TRY_IMPL(tmp, decl, expr)                              \
    auto tmp = (expr);                                               \
    if (!tmp) return std::unexpected(std::move(tmp).error());        \
    decl = std::move(tmp).value()
#define KRELO_TRY(decl, expr) KRELO_TRY_IMPL(KRELO_CONCAT(krelo_try_, __LINE__), decl, expr)
#define KRELO_TRY_VOID(expr)                                                        \
    do {                                                                            \
        auto krelo_try_void_ = (expr);                                              \
        if (!krelo_try_void_) return std::unexpected(std::move(krelo_try_void_).error()); \
    } while (0)

#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <optional>
#include <string>

namespace Platform {

// Who built a program and which build it is, so that the app can tell when
// the launch helper it registered has been replaced. May be called from any
// thread.
class CodeSigning {
public:
    struct Information {
        std::string codeHash; // lowercase hexadecimal, two digits per byte
        std::string team;     // empty for a build that no team signed
        friend bool operator==(const Information&, const Information&) = default;
    };

    virtual ~CodeSigning() = default;

    // None when the program cannot be read.
    virtual std::optional<Information> information(const std::string& program) const = 0;

    // The signing the process uses, installed by the app or a test; until
    // then one that can read no program. Returns the one it replaces; null
    // restores that one. The caller keeps ownership and must outlive its use.
    static CodeSigning& current();
    static CodeSigning* setCurrent(CodeSigning* signing);

private:
    class Unreadable;
    static Unreadable& unreadable();
    static inline std::atomic<CodeSigning*> s_current{nullptr};
};

class CodeSigning::Unreadable final : public CodeSigning {
public:
    std::optional<Information> information(const std::string&) const override { return std::nullopt; }
};

inline CodeSigning::Unreadable& CodeSigning::unreadable()
{
    static Unreadable signing;
    return signing;
}

inline CodeSigning& CodeSigning::current()
{
    CodeSigning* signing = s_current.load(std::memory_order_acquire);
    return signing ? *signing : unreadable();
}

inline CodeSigning* CodeSigning::setCurrent(CodeSigning* signing)
{
    return s_current.exchange(signing, std::memory_order_acq_rel);
}

} // namespace Platform

#include "fence.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace vetter {
namespace {

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t NATIVE_ARCH = 0;  // no fence: the system call numbers below are those of the two above
#endif

// What a stopped call tried, carried in the filter's return value.
enum Breach : uint16_t { SIGNAL, TRACE, MEMORY, HANDLE, FOREIGN, BREACH_COUNT };

constexpr const char* BREACH_TEXT[BREACH_COUNT] = {
    "tried to signal vetter",
    "tried to trace vetter",
    "tried to reach into vetter's memory",
    "tried to take a process handle on vetter",
    "made a system call of another architecture",
};

// A process id is an int: the filter compares the low half of the argument,
// which is all the kernel reads of it.
constexpr uint32_t arg_low(unsigned i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + std::size_t{8} * i);
#else
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + std::size_t{8} * i + 4);
#endif
}

// A filter program in fixed room, built rule by rule.
class Program {
public:
    void load(uint32_t offset) { emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(uint32_t action) { emit(BPF_STMT(BPF_RET | BPF_K, action)); }
    // Returns the action when the loaded word equals value.
    void ret_if(uint32_t value, uint32_t action) {
        emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        ret(action);
    }
    void jump_unless(uint32_t value, uint32_t action) {
        emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
        ret(action);
    }
    void ret_at_least(uint32_t value, uint32_t action) {
        emit(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 1));
        ret(action);
    }
    // The rule of one system call: what follows runs only for it, and ends
    // by letting the call through.
    void begin_rule(long nr) {
        rule_ = count_;
        emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 0));
    }
    void end_rule() {
        ret(SECCOMP_RET_ALLOW);
        if (count_ <= ROOM && rule_ < ROOM) code_[rule_].jf = static_cast<uint8_t>(count_ - rule_ - 1);
    }
    // A signal number of 0 only asks whether the process exists.
    void allow_probe(unsigned sig_arg) {
        load(arg_low(sig_arg));
        ret_if(0, SECCOMP_RET_ALLOW);
    }
    void trap_ids(unsigned arg, const Fenced& fenced, Breach breach) {
        load(arg_low(arg));
        for (std::size_t i = 0; i < fenced.n_ids; ++i) ret_if(static_cast<uint32_t>(fenced.ids[i]), trap(breach));
    }
    void trap_groups(unsigned arg, const Fenced& fenced) {
        load(arg_low(arg));
        for (std::size_t i = 0; i < fenced.n_groups; ++i) {
            ret_if(static_cast<uint32_t>(-fenced.groups[i]), trap(SIGNAL));
        }
        ret_if(static_cast<uint32_t>(-1), trap(SIGNAL));  // every process the caller may signal
    }
    static constexpr uint32_t trap(Breach breach) { return SECCOMP_RET_TRAP | breach; }
    bool ok() const { return count_ <= ROOM; }
    sock_fprog program() { return {static_cast<unsigned short>(count_), code_}; }

private:
    // Every rule with Fenced full takes some 170 instructions; a rule's own
    // body stays far below the 255 a jump can pass.
    static constexpr std::size_t ROOM = 256;
    void emit(sock_filter f) {
        if (count_ < ROOM) code_[count_] = f;
        ++count_;
    }
    sock_filter code_[ROOM] = {};
    std::size_t count_ = 0;
    std::size_t rule_ = 0;
};

void signal_rule(Program& p, long nr, const Fenced& fenced, unsigned sig_arg, bool groups, int second_id_arg) {
    p.begin_rule(nr);
    p.allow_probe(sig_arg);
    p.trap_ids(0, fenced, SIGNAL);
    if (groups) p.trap_groups(0, fenced);
    if (second_id_arg >= 0) p.trap_ids(static_cast<unsigned>(second_id_arg), fenced, SIGNAL);
    p.end_rule();
}

void id_rule(Program& p, long nr, unsigned arg, const Fenced& fenced, Breach breach) {
    p.begin_rule(nr);
    p.trap_ids(arg, fenced, breach);
    p.end_rule();
}

}  // namespace

bool fence_off(const Fenced& fenced) {
    if (NATIVE_ARCH == 0) return false;
    Program p;
    // A call through another ABI has other numbers: none is let through.
    p.load(offsetof(seccomp_data, arch));
    p.jump_unless(NATIVE_ARCH, Program::trap(FOREIGN));
    p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    p.ret_at_least(0x40000000U, Program::trap(FOREIGN));  // the x32 ABI
#endif
    signal_rule(p, SYS_kill, fenced, 1, true, -1);
    signal_rule(p, SYS_rt_sigqueueinfo, fenced, 1, true, -1);
    signal_rule(p, SYS_tkill, fenced, 1, false, -1);
    signal_rule(p, SYS_tgkill, fenced, 2, false, 1);
    signal_rule(p, SYS_rt_tgsigqueueinfo, fenced, 2, false, 1);
    // A plugin asking to be traced would make its parent the tracer.
    p.begin_rule(SYS_ptrace);
    p.load(arg_low(0));
    p.ret_if(PTRACE_TRACEME, SECCOMP_RET_ERRNO | EPERM);
    p.trap_ids(1, fenced, TRACE);
    p.end_rule();
    id_rule(p, SYS_process_vm_readv, 0, fenced, MEMORY);
    id_rule(p, SYS_process_vm_writev, 0, fenced, MEMORY);
    id_rule(p, SYS_pidfd_open, 0, fenced, HANDLE);
    // A pidfd can also be a /proc directory opened by path, which no filter
    // sees: signals through one are refused.
    p.begin_rule(SYS_pidfd_send_signal);
    p.ret(SECCOMP_RET_ERRNO | EPERM);
    p.end_rule();
    p.ret(SECCOMP_RET_ALLOW);
    if (!p.ok()) return false;
    sock_fprog program = p.program();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

const char* fence_breach_text(uint32_t code) {
    return code < BREACH_COUNT ? BREACH_TEXT[code] : "tried to reach vetter";
}

}  // namespace vetter

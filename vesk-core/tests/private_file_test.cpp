// A file made once and never replaced, on file systems that refuse a rename
// without replacing, hard links, or both. The refusals are the kernel's own
// answers, put in by a seccomp filter in a child process, on the real file
// system of the temporary folder; a FAT image through FUSE, which refuses
// both for real, is tried by the desktop's identity suite.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "temp_folder.hpp"
#include "vesk/core/private_file.hpp"

namespace vesk::core {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t NATIVE_ARCH = 0;
#endif

// System calls answered with an errno instead of running.
using Refusals = std::vector<std::pair<long, int>>;

// Both ways of making a hard link, answering `error`.
Refusals links(int error) {
    Refusals refusals{{SYS_linkat, error}};
#ifdef SYS_link
    refusals.push_back({SYS_link, error});
#endif
    return refusals;
}

Refusals operator+(Refusals a, const Refusals& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void refuse(const Refusals& refusals) {
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const auto& [nr, error] : refusals) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K,
                                SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xFFFF)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        ::_exit(200);
    }
}

// create_file_privately in a child under the refusals; its answer, or 200
// when the filter could not be set.
int create_refused(const Refusals& refusals, const std::filesystem::path& path,
                   const std::string& bytes) {
    const pid_t child = ::fork();
    if (child == 0) {
        refuse(refusals);
        ::_exit(create_file_privately(path, bytes) & 0xFF);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 201;
    return WEXITSTATUS(status);
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CreateFilePrivately, MakesTheFileOnceWhateverTheFileSystemRefuses) {
    if (NATIVE_ARCH == 0) GTEST_SKIP() << "no seccomp architecture known for this build";
    const Refusals no_rename{{SYS_renameat2, EINVAL}};
    const struct {
        const char* file_system;
        Refusals refusals;
    } systems[] = {
        {"ext4 or tmpfs: refuses nothing", {}},
        {"NFS: no rename without replacing", no_rename},
        {"FAT: no hard links", links(EPERM)},
        {"FUSE FAT: neither", no_rename + links(EPERM)},
        {"a kernel without renameat2, and no links",
         Refusals{{SYS_renameat2, ENOSYS}} + links(EPERM)},
    };
    const std::string key(32, '\x5A');
    for (const auto& fs : systems) {
        SCOPED_TRACE(fs.file_system);
        test::TempFolder dir;
        const auto path = dir / "x25519.key";

        // A free name gets the whole file, the owner's alone, and nothing else.
        ASSERT_EQ(create_refused(fs.refusals, path, key), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(contents(path), key);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x25519.key"});

        // A name already taken is never written, by a file or a dangling link.
        EXPECT_EQ(create_refused(fs.refusals, path, std::string(32, 'b')), EEXIST);
        EXPECT_EQ(contents(path), key);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x25519.key"});

        const auto dangling = dir / "dangling.key";
        std::filesystem::create_symlink(dir / "target", dangling);
        EXPECT_EQ(create_refused(fs.refusals, dangling, key), EEXIST);
        EXPECT_TRUE(std::filesystem::is_symlink(dangling));
        EXPECT_FALSE(std::filesystem::exists(dir / "target"));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling.key", "x25519.key"}));
    }
}

// A refusal that is about the names, not the file system, is the answer, and
// no other way is tried.
TEST(CreateFilePrivately, AnOtherErrorIsAnsweredAsItIs) {
    if (NATIVE_ARCH == 0) GTEST_SKIP() << "no seccomp architecture known for this build";
    test::TempFolder dir;
    const auto path = dir / "x25519.key";
    EXPECT_EQ(create_refused({{SYS_renameat2, EACCES}}, path, "k"), EACCES);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(create_refused(Refusals{{SYS_renameat2, EINVAL}} + links(EACCES), path, "k"), EACCES);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::core

/*
 * Keeps one secret in one file through the KeyStore interface. Reading opens the path, checks the
 * opened descriptor rather than the name, and copies at most READ_LIMIT bytes into the result.
 * Writing makes the parent folders, then leaves the creation to core::create_file_privately. Both
 * report failure as text, never by an exception of their own, and no state but the path is kept
 * between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/keystore.hpp"
#include "vesk/core/crypto.hpp"
#include "vesk/core/private_file.hpp"

namespace vesk::desktop::platform {

namespace {

// The key is 32 bytes; a file much larger than that is not ours to read.
constexpr std::size_t READ_LIMIT = 4096;

std::string os_error(int error) { return std::generic_category().message(error); }

class KeyFile final : public KeyStore {
public:
    explicit KeyFile(std::filesystem::path path) : path_(std::move(path)) {}

    SecretRead read() override {
        SecretRead result;
        // O_NONBLOCK matters for a FIFO at this path: without it, open would wait for a writer
        // before fstat could turn the FIFO down.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) return result;  // NotFound
            result.kind = SecretRead::Kind::Error;
            // O_NOFOLLOW answers ELOOP for a link: never read through one.
            result.error = errno == ELOOP ? "le fichier de clé est un lien" : os_error(errno);
            return result;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            result.kind = SecretRead::Kind::Error;
            result.error = "le fichier de clé n'est pas un fichier ordinaire";
            return result;
        }
        std::array<std::uint8_t, READ_LIMIT> buffer{};
        std::size_t got = 0;
        // One read may return fewer bytes than asked, so it repeats until end of file or a full
        // buffer; 32 bytes take one read, then a second that returns 0.
        while (got < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, since close and wipe may change errno.
                const int error = errno;
                ::close(fd);
                core::wipe(buffer);
                result.kind = SecretRead::Kind::Error;
                result.error = os_error(error);
                return result;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // Found says nothing of the length: an empty file gives an empty secret.
        result.kind = SecretRead::Kind::Found;
        result.secret.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        core::wipe(buffer);
        return result;
    }

    std::optional<std::string> write(std::span<const std::uint8_t> secret) override {
        const std::filesystem::path folder =
            path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
        // A bare file name has no parent, so no folder is made for it.
        if (path_.has_parent_path()) {
            if (auto failure = core::make_private_folders(folder)) return failure;
        }
        // Put into place once whole: two Vesk starting at once cannot both
        // make one, and a name already there (a dangling link included) is
        // never replaced.
        const int error = core::create_file_privately(
            path_, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
        if (error == EEXIST) return std::string(KEY_FILE_EXISTS);
        if (error != 0) return os_error(error);
        return std::nullopt;
    }

private:
    std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<KeyStore> key_file(std::filesystem::path path) {
    return std::make_unique<KeyFile>(std::move(path));
}

}  // namespace vesk::desktop::platform

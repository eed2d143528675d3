#include "vesk/core/private_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "vesk/core/random.hpp"

namespace vesk::core {

namespace {

std::string os_error(int error) { return std::generic_category().message(error); }

std::string random_suffix() {
    static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto bytes = random_array<10>();
    std::string out;
    for (auto b : bytes) out += DIGITS[b % 36];
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `bytes` to the new file `fd` names, flushes and closes it; on any
// failure the file `name` is removed. Answers 0 or the errno.
int fill_new_file(int fd, std::string_view bytes, const std::filesystem::path& name) {
    int error = 0;
    if (!write_all(fd, bytes)) {
        error = errno;
    } else if (::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(name.c_str());
    return error;
}

// Some file systems cannot flush a folder; the rename has happened by then,
// so that is no reason to call the save failed.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<std::string> make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path so_far;
    for (const auto& part : folder) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), 0700) == 0) continue;
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(so_far.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return os_error(ENOTDIR);
        }
        // A parent that exists but cannot be written to answers EACCES even
        // where the folder asked for is already there.
        if (::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return os_error(error);
    }
    return std::nullopt;
}

namespace {

// Writes `bytes` to a new, uniquely named file beside `path`, readable by the
// owner only and flushed. Answers 0 with its name in `temp`, or the errno of
// the failure, with nothing left behind.
int write_private_temp(const std::filesystem::path& path, std::string_view bytes,
                       std::filesystem::path& temp) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    int fd = -1;
    // A clash with an existing name is the only reason to try another.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / ("." + path.filename().string() + "." + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    return fill_new_file(fd, bytes, temp);
}

}  // namespace

std::optional<std::string> replace_file_privately(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    std::filesystem::path temp;
    int error = write_private_temp(path, bytes, temp);
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
    }
    if (error != 0) return os_error(error);
    sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    return std::nullopt;
}

namespace {

// What a file system says when it cannot do the call at all, as opposed to
// an answer about these names (EEXIST, EACCES, ENOSPC...).
bool rename_refused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
bool link_refused(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// The bytes written straight under their final name, which O_EXCL takes only
// while it is free (a dangling link included). For file systems that neither
// rename without replacing nor link (FUSE FAT drivers among them): the file
// may be seen short while it is written, never replaces anything, and is
// removed if the write fails.
int create_in_place(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    return fill_new_file(fd, bytes, path);
}

}  // namespace

int create_file_privately(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int error = write_private_temp(path, bytes, temp);
    if (error != 0) return error;
    // A rename that refuses an existing name moves the whole file in one
    // step. NFS and some FUSE file systems refuse the flag but link; FAT
    // takes the flag but no links; some take neither.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        sync_folder(folder);
        return 0;
    }
    error = errno;
    bool in_place = false;
    if (rename_refused(error)) {
        error = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
        in_place = link_refused(error);
    }
    ::unlink(temp.c_str());
    if (in_place) error = create_in_place(path, bytes);
    if (error == 0) sync_folder(folder);
    return error;
}

}  // namespace vesk::core

// Headless test host: runs the service bridge exactly as the desktop does,
// reading JSON commands on stdin and printing JSON events on stdout.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <boost/asio/ip/host_name.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "console.hpp"
#include "vesk/core/crypto.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/memory.hpp"
#include "vesk/core/private_file.hpp"
#include "vesk/core/random.hpp"
#include "vesk/core/session.hpp"
#include "vesk/core/trusted.hpp"
#include "vesk/server/advertise.hpp"
#include "vesk/server/held.hpp"
#include "vesk/server/limits.hpp"
#include "vesk/server/service.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace vesk;

namespace {

constexpr const char* USAGE =
    "usage: vesk-serve --data-dir DIR [--port N] [--no-advertise] [--key-file PATH]\n"
    "                  [--name NAME] [--hosts A,B]\n";

// Defaults stand for options not given. data_dir has no usable default, so parse insists on it. An
// absent key_file means a new random secret for this run, an absent name falls back to the
// machine's host name, and absent hosts are looked up when a pairing link is made.
struct Options {
    fs::path data_dir;
    std::uint16_t port = server::PREFERRED_PORT;
    bool advertise = true;
    std::optional<fs::path> key_file;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> hosts;
};

// Ends the process with status 2, the status refuse also uses, while main returns 1 when the
// service does not come up. Being noreturn, it lets parse call it mid-expression with no error
// path of its own.
[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "vesk-serve: %s\n%s", why.c_str(), USAGE);
    std::exit(2);
}

// Empty pieces are dropped. For "a,,b" the commas are at 1 and 2: "a" is taken from 0, the piece
// at 2 has no length and is skipped, "b" is taken from 3, and start becomes 5, past the size of 4,
// which ends the loop.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Options may come in any order, and a repeated one overwrites the earlier value. It returns only
// with a data folder given; bad input leaves through usage_error.
Options parse(int argc, char** argv) {
    Options o;
    bool have_dir = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference and moves it on, so the loop does not read the value again as an
        // option. Call it once per option, since each call consumes an argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--data-dir") {
            o.data_dir = value();
            have_dir = true;
        } else if (a == "--port") {
            std::string v = value();
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // The end pointer must reach the terminator, so "80x" is refused. The empty check is
            // separate because strtoul would turn "" into 0 with nothing left over. "-1" wraps to
            // a huge number and fails the range test. 0 is accepted.
            if (v.empty() || *end != '\0' || n > 65535) usage_error("bad port: " + v);
            o.port = static_cast<std::uint16_t>(n);
        } else if (a == "--no-advertise") {
            o.advertise = false;
        } else if (a == "--key-file") {
            o.key_file = value();
        } else if (a == "--name") {
            o.name = value();
        } else if (a == "--hosts") {
            o.hosts = split_commas(value());
        } else if (a == "--help" || a == "-h") {
            // Acts as soon as it is met, before the check for --data-dir, so help works on its
            // own. It goes to stdout with status 0, unlike the usage text after an error.
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else {
            usage_error("unknown option " + a);
        }
    }
    if (!have_dir) usage_error("--data-dir is required");
    return o;
}

// Uses the error_code overload so a failed lookup gives the fallback name instead of an exception.
std::string host_name() {
    boost::system::error_code ec;
    std::string name = boost::asio::ip::host_name(ec);
    if (ec || name.empty()) return "vesk";
    return name;
}

#ifndef _WIN32
[[noreturn]] void refuse(const fs::path& path, const char* why) {
    std::fprintf(stderr, "vesk-serve: %s %s\n", path.c_str(), why);
    std::exit(2);
}

// A secret or a trust list that another local user can replace is not ours:
// refuse it rather than use it.
void check_private(const fs::path& path, const struct stat& st) {
    if (st.st_uid != ::geteuid()) refuse(path, "belongs to another user; refusing it");
    // Tests the write bits alone: 0755 has neither and passes, 0775 keeps the group bit and is
    // refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuse(path, "can be written by group or others; refusing it");
}

// The data folder, created (0700) when missing; refused when it is not the
// caller's own or others can write to it.
void prepare_data_dir(const fs::path& dir) {
    // A returned value is the error text; an empty result is success. The checks below run on a
    // folder that was already there as well as on a new one.
    if (auto error = core::make_private_folders(dir)) {
        std::fprintf(stderr, "vesk-serve: cannot create %s: %s\n", dir.c_str(), error->c_str());
        std::exit(2);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) refuse(dir, "cannot be read");
    check_private(dir, st);
}

// The raw 32-byte secret in `path` goes into `key`; a missing file is created
// (0600 from the start, never through a link) with a fresh secret.
void load_key(const fs::path& path, core::Identity& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        // The checks use the open descriptor, not the path, so the file examined is the very one
        // read below even if the name is replaced meanwhile.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse(path, "is not a regular file");
        check_private(path, st);
        // One byte more than a key, to tell a longer file from a key.
        std::array<std::uint8_t, 33> buf{};
        std::size_t got = 0;
        // A read may return fewer bytes than asked or be interrupted, so it repeats until the
        // buffer is full or the file ends. A read error also stops it, and the length test below
        // then judges what arrived: a 32-byte file gives 32, a longer one 33.
        while (got < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        const bool ok = got == key.size();
        if (ok) std::memcpy(key.data(), buf.data(), key.size());
        // Must come before refuse, which exits the process without returning here, so the stack
        // copy of the secret is cleared on both outcomes.
        core::wipe(buf);
        if (!ok) refuse(path, "is not a 32-byte key");
        return;
    }
    // errno is still that of the first open, as the success branch has returned. Keep other calls
    // from getting in between, or a missing file could no longer be told from an unreadable one.
    if (errno == ELOOP) refuse(path, "is a symbolic link; refusing it");
    if (errno != ENOENT) refuse(path, "cannot be read");
    // The result is not looked at: if the folder could not be made, the open below fails and
    // reports it.
    if (path.has_parent_path()) core::make_private_folders(path.parent_path());
    // O_EXCL makes this fail if the file has appeared since the first open, so a key written by
    // another process is not overwritten.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) refuse(path, "cannot be created");
    core::random_bytes(key);
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    // The conditions run in order and stop at the first failure. The file is removed then, because
    // a partial one would be refused as a wrong-sized key on the next start.
    if (!written || ::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(path.c_str());
        refuse(path, "cannot be written");
    }
}
#else
// Windows: the folders and the file are made under the user's profile, whose
// access list is the user's own.
void prepare_data_dir(const fs::path& dir) {
    if (auto error = core::make_private_folders(dir)) {
        std::fprintf(stderr, "vesk-serve: cannot create %s: %s\n", dir.string().c_str(),
                     error->c_str());
        std::exit(2);
    }
}

void load_key(const fs::path& path, core::Identity& key) {
    if (std::ifstream in{path, std::ios::binary}) {
        std::array<char, 33> buf{};
        in.read(buf.data(), buf.size());
        // Asking for 33 bytes from a 32-byte file puts the stream in a failed state, so the byte
        // count decides here and not the stream itself.
        const bool ok = in.gcount() == static_cast<std::streamsize>(key.size());
        if (ok) std::memcpy(key.data(), buf.data(), key.size());
        core::wipe(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
        if (!ok) {
            std::fprintf(stderr, "vesk-serve: %s is not a 32-byte key\n", path.string().c_str());
            std::exit(2);
        }
        return;
    }
    core::random_bytes(key);
    if (path.has_parent_path()) core::make_private_folders(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(key.data()), key.size());
    if (!out) {
        std::fprintf(stderr, "vesk-serve: cannot write %s\n", path.string().c_str());
        std::exit(2);
    }
}
#endif

// Guards stdout, which the main thread (command answers) and the printer thread (service events)
// both write through emit.
std::mutex out_mutex;

// Serializes before taking the lock to keep it short. Text and newline go out under one lock so
// lines from two threads cannot mix, and the flush lets a reader on a pipe see the event at once.
void emit(const json::object& o) {
    std::string line = json::serialize(o);
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The "event" member tells the reader which other members to expect. An event of a type not tested
// here comes out as an empty object.
json::object event_json(const server::ServerEvent& e) {
    json::object o;
    if (auto* p = std::get_if<server::event::Paired>(&e)) {
        o["event"] = "paired";
        o["name"] = p->device.name;
        o["fingerprint"] = p->device.fingerprint();
        o["public_key"] = core::encode_b64(p->device.public_key);
        o["paired_at"] = p->device.paired_at;
    } else if (auto* c = std::get_if<server::event::Clip>(&e)) {
        o["event"] = "clip";
        o["id"] = c->clip.id;
        o["text"] = c->clip.text;
        o["sensitive"] = c->clip.sensitive;
        o["from"] = c->from.fingerprint();
    } else if (auto* d = std::get_if<server::event::Connected>(&e)) {
        o["event"] = "connected";
        json::array list;
        for (const auto& dev : d->devices)
            list.push_back(json::object{{"name", dev.name}, {"fingerprint", dev.fingerprint()}});
        o["devices"] = std::move(list);
    } else if (auto* l = std::get_if<server::event::Listening>(&e)) {
        o["event"] = "listening";
        o["port"] = l->port;
        // The server's bounds, which the test suites read from here.
        json::object bounds;
        for (const auto& limit : server::limits::LIST) bounds[limit.name] = limit.value;
        o["limits"] = std::move(bounds);
    } else if (auto* f = std::get_if<server::event::Failed>(&e)) {
        o["event"] = "failed";
        o["error"] = f->error;
    }
    return o;
}

// Reports a command that could not be used, under "error"; a failure of the service itself arrives
// as "failed" from event_json.
void emit_error(const std::string& why) { emit(json::object{{"event", "error"}, {"error", why}}); }

// Null both when the key is missing and when its value is not a string, so callers need a single
// check. The pointer refers into o and lasts only as long as it does.
const json::string* string_field(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() ? it->value().if_string() : nullptr;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
    // The desktop program's policy: the suites measure this program's memory.
    core::use_allocator_policy();
    tools::Utf8Args args(raw_argc, raw_argv);
    const int argc = args.argc();
    char** argv = args.argv();
    tools::lines_end_in_lf();
    Options opt = parse(argc, argv);
    prepare_data_dir(opt.data_dir);

    // Filled in place: the shared copy is the only one.
    auto identity = std::make_shared<core::Identity>();
    // Without a key file the secret, and so the public key in pairing links, differs from run to
    // run. A caller that wants pairings to outlast a restart has to pass --key-file.
    if (opt.key_file)
        load_key(*opt.key_file, *identity);
    else
        core::random_bytes(*identity);
    const core::PublicKey public_key = core::public_key_of(*identity);
    const std::string name = opt.name.value_or(host_name());
    auto session =
        std::make_shared<core::Session>(core::TrustedStore::load(opt.data_dir / "devices.json"));

    // The session is shared: the service works on the same object that the command loop below
    // changes, so a pairing begun or a device forgotten there needs no message to the service.
    auto handle = std::make_unique<server::ServiceHandle>(
        server::start_service(identity, name, session, opt.port, opt.advertise));

    // The first event is Listening or Failed.
    std::optional<server::ServerEvent> first;
    while (!(first = handle->events.try_receive())) {
        // Closed with nothing received means the service ended without reporting, so there is no
        // event to print.
        if (handle->events.closed()) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Printed before the printer thread exists, so it is the first line on stdout and a reader can
    // wait for it before sending commands.
    emit(event_json(*first));
    auto* listening = std::get_if<server::event::Listening>(&*first);
    if (listening == nullptr) return 1;
    // Pairing links use the port the service reports, not the one asked for in the options.
    const std::uint16_t port = listening->port;

    // Events are printed from their own thread as they come.
    std::thread printer([&] {
        for (;;) {
            bool any = false;
            while (auto e = handle->events.try_receive()) {
                emit(event_json(*e));
                any = true;
            }
            if (handle->events.closed()) return;
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    server::CommandSender commands = handle->commands;
    std::string line;
    // A bad line is answered with an error event and the loop goes on; only the end of input stops
    // it.
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json::error_code jec;
        json::value v = json::parse(line, jec);
        if (jec || !v.is_object()) {
            emit_error("not a JSON object");
            continue;
        }
        const json::object& o = v.as_object();
        const json::string* cmd = string_field(o, "cmd");
        if (cmd == nullptr) {
            emit_error("missing \"cmd\"");
            continue;
        }
        if (*cmd == "begin_pairing") {
            core::PairingOffer offer;
            offer.token = session->begin_pairing();
            offer.name = name;
            // Looked up anew for each link, so a changed network shows up. A given --hosts
            // replaces the lookup even when its list is empty.
            offer.hosts = opt.hosts ? *opt.hosts : server::lan_hosts();
            offer.public_key = public_key;
            offer.port = port;
            emit(json::object{{"event", "pairing"}, {"link", core::pairing_uri(offer)}});
        } else if (*cmd == "end_pairing") {
            session->end_pairing();
        } else if (*cmd == "broadcast") {
            const json::string* text = string_field(o, "text");
            if (text == nullptr) {
                emit_error("broadcast needs a string \"text\"");
                continue;
            }
            commands.send(server::command::Broadcast{core::new_clip(std::string(*text))});
        } else if (*cmd == "forget") {
            const json::string* fp = string_field(o, "fingerprint");
            if (fp == nullptr) {
                emit_error("forget needs a string \"fingerprint\"");
                continue;
            }
            // Trust is removed before the connection is dropped. The other way round, the phone
            // could reconnect between the two steps while still on the list.
            session->forget_device(std::string_view(*fp));
            commands.send(server::command::Disconnect{std::string(*fp)});
        } else if (*cmd == "devices") {
            json::array list;
            for (const auto& d : session->list_devices())
                list.push_back(json::object{{"name", d.name},
                                            {"fingerprint", d.fingerprint()},
                                            {"paired_at", d.paired_at}});
            emit(json::object{{"event", "devices"}, {"devices", std::move(list)}});
        } else if (*cmd == "held") {
            const auto held = server::unproven_held();
            emit(json::object{{"event", "held"},
                              {"unproven_connections", held.connections},
                              {"unproven_bytes", held.bytes},
                              {"unproven_peak_bytes", held.peak_bytes}});
        } else {
            emit_error("unknown command: " + std::string(*cmd));
        }
    }

    // End of input: every command sender goes, the service loop ends and the
    // server closes every connection with 4403; wait for the thread to finish.
    { server::CommandSender gone = std::move(commands); }
    { server::CommandSender gone = std::move(handle->commands); }
    // Returns once the service has closed the event channel, so both senders must be gone first or
    // this would wait forever. The handle itself stays until after the join because the printer
    // still reads its events.
    printer.join();
    return 0;
}

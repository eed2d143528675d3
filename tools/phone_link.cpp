#include "phone_link.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vesk/core/encoding.hpp"
#include "vesk/core/random.hpp"

namespace vesk::phone {
namespace json = boost::json;

Identity new_identity(std::string name) {
    Identity id;
    core::random_bytes(id.secret);
    id.public_key = core::public_key_of(id.secret);
    id.name = std::move(name);
    return id;
}

HelloSecrets make_hello(const Identity& me) {
    HelloSecrets h;
    core::random_bytes(h.nonce);
    json::object o;
    o["t"] = "hello";
    o["v"] = core::PROTOCOL_VERSION;
    o["pk"] = core::encode_b64(me.public_key);
    o["n"] = core::encode_b64(h.nonce);
    o["name"] = me.name;
    h.text = json::serialize(o);
    return h;
}

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> b64_array(std::string_view text) {
    auto bytes = core::decode_b64(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

const json::string* str(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : it->value().if_string();
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Welcome> parse_welcome(std::string_view text) {
    json::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    const auto *t = str(o, "t"), *pk = str(o, "pk"), *n = str(o, "n"), *status = str(o, "status");
    if (!t || *t != "welcome" || !pk || !n || !status) return std::nullopt;
    auto ver = o.find("v");
    if (ver == o.end() || !ver->value().is_int64() || ver->value().as_int64() != 1)
        return std::nullopt;
    auto key = b64_array<32>(*pk);
    auto nonce = b64_array<16>(*n);
    if (!key || !nonce || (*status != "trusted" && *status != "pairing")) return std::nullopt;
    return Welcome{*key, *nonce, std::string(*status)};
}

std::optional<Link> parse_link(std::string_view text) {
    constexpr std::string_view prefix = "vesk://pair?";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());
    Link link;
    bool v = false, pk = false, t = false, n = false, h = false, p = false;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key == "v") {
            auto x = decimal(value, 0xffffffffULL);
            if (!x) return std::nullopt;
            link.version = static_cast<std::uint32_t>(*x);
            v = true;
        } else if (key == "pk") {
            auto k = b64_array<32>(value);
            if (!k) return std::nullopt;
            link.public_key = *k;
            pk = true;
        } else if (key == "t") {
            auto tok = core::decode_b64(value);
            if (!tok) return std::nullopt;
            link.token = *tok;
            t = true;
        } else if (key == "n") {
            auto name = percent_decode(value);
            if (!name) return std::nullopt;
            link.name = *name;
            n = true;
        } else if (key == "h") {
            std::size_t start = 0;
            while (start < value.size()) {
                std::size_t comma = value.find(',', start);
                if (comma == std::string_view::npos) comma = value.size();
                if (comma > start) link.hosts.emplace_back(value.substr(start, comma - start));
                start = comma + 1;
            }
            h = true;
        } else if (key == "p") {
            auto x = decimal(value, 65535);
            if (!x) return std::nullopt;
            link.port = static_cast<std::uint16_t>(*x);
            p = true;
        }
    }
    if (!(v && pk && t && n && h && p)) return std::nullopt;
    return link;
}

std::optional<State> load_state(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    json::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    const auto *name = str(o, "name"), *secret = str(o, "secret"), *dk = str(o, "desktop_key"),
               *dn = str(o, "desktop_name");
    auto hosts = o.find("hosts");
    auto port = o.find("port");
    if (!name || !secret || !dk || !dn || hosts == o.end() || !hosts->value().is_array() ||
        port == o.end() || !port->value().is_int64())
        return std::nullopt;
    State s;
    auto sk = b64_array<32>(*secret);
    auto pk = b64_array<32>(*dk);
    if (!sk || !pk) return std::nullopt;
    s.me.secret = *sk;
    s.me.public_key = core::public_key_of(*sk);
    s.me.name = std::string(*name);
    s.desktop_key = *pk;
    s.desktop_name = std::string(*dn);
    for (const auto& h : hosts->value().as_array()) {
        if (!h.is_string()) return std::nullopt;
        s.hosts.emplace_back(h.as_string());
    }
    auto p = port->value().as_int64();
    if (p < 0 || p > 65535) return std::nullopt;
    s.port = static_cast<std::uint16_t>(p);
    return s;
}

bool save_state(const std::string& path, const State& s) {
    json::object o;
    o["name"] = s.me.name;
    o["secret"] = core::encode_b64(s.me.secret);
    o["desktop_key"] = core::encode_b64(s.desktop_key);
    o["desktop_name"] = s.desktop_name;
    json::array hosts;
    for (const auto& h : s.hosts) hosts.emplace_back(h);
    o["hosts"] = std::move(hosts);
    o["port"] = s.port;
    std::string text = json::serialize(o) + "\n";

    std::error_code ec;
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::string tmp = path + ".tmp";
#ifdef _WIN32
    // The profile folder is the user's own; rename replaces the old state.
    bool ok = false;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        ok = static_cast<bool>(out);
    }
    if (ok) std::filesystem::rename(tmp, path, ec);
    if (!ok || ec) {
#else
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
#endif
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

std::string refusal_message(int code, bool pairing) {
    switch (code) {
        case 4403:
            return pairing ? "pairing refused (wrong or expired code) [close code 4403]"
                           : "the desktop does not trust this phone (close code 4403); pair again";
        case 4426: return "protocol version not supported [close code 4426]";
        case 4400: return "protocol error [close code 4400]";
        default: return "the desktop closed the connection with code " + std::to_string(code);
    }
}

}  // namespace vesk::phone

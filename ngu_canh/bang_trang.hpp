// The table of embedded pages: each page stored Brotli-compressed under its key
// and decompressed into a fresh buffer at every request.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TrangNhung {
    std::string_view khoa;                 // "/khoi-dong.html"
    std::span<const unsigned char> du_lieu;  // Brotli stream
    std::size_t kich_thuoc_goc;            // size of the page once decompressed
};

// Generated at build time from giao-dien/*.html.
std::vector<TrangNhung> mo_ta_bang_trang();

// The page provider the context hands to the host. It keeps no mutable state,
// so several host threads may serve pages at once.
class BangTrang {
public:
    explicit BangTrang(std::vector<TrangNhung> trang) : trang_(std::move(trang)) {}

    void cai_dat() const {}
    // The decompressed page for an exact key, or none.
    std::optional<std::string> lay(std::string_view khoa) const;
    // Every key with its stored, compressed bytes.
    const std::vector<TrangNhung>& duyet() const { return trang_; }
    // No content-security policy: no hashes for any page.
    std::vector<std::string> bam(std::string_view) const { return {}; }

private:
    std::vector<TrangNhung> trang_;
};

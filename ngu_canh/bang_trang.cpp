/*
 * Finds a page by exact key with a linear scan and decompresses its Brotli stream into a buffer
 * sized to the page's recorded original size.
 */
#include "ngu_canh/bang_trang.hpp"

#include <brotli/decode.h>

std::optional<std::string> BangTrang::lay(std::string_view khoa) const {
    for (const auto& trang : trang_) {
        if (trang.khoa != khoa) continue;
        std::string ra(trang.kich_thuoc_goc, '\0');
        std::size_t kich_thuoc = ra.size();
        auto ket_qua = BrotliDecoderDecompress(trang.du_lieu.size(), trang.du_lieu.data(), &kich_thuoc,
                                               reinterpret_cast<std::uint8_t*>(ra.data()));
        // Any result other than success, or a stream that decodes to a length other than the
        // recorded one, gives none rather than a partial page.
        if (ket_qua != BROTLI_DECODER_RESULT_SUCCESS || kich_thuoc != ra.size()) return std::nullopt;
        return ra;
    }
    return std::nullopt;
}

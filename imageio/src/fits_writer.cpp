// Writing a BGR picture as a single-HDU FITS file of three float planes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fits_handle.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "internal.h"

namespace quor::imageio::detail {
namespace {

// cfitsio grows the caller's buffer with realloc and updates the pointer it
// was given, so the guard frees whatever the variable holds at the end.
struct MallocBuffer {
    void* data = nullptr;
    std::size_t size = 0;
    ~MallocBuffer() { std::free(data); }
};

// fits_create_img writes two COMMENT cards citing the FITS paper; the file
// carries no text of ours or of the library's, so they go.
void delete_comment_cards(fitsfile* file, const std::string& path) {
    int status = 0;
    int count = 0;
    int room = 0;
    fits_get_hdrspace(file, &count, &room, &status);
    check_fits(status, path, "cannot inspect the FITS header");
    for (int i = count; i >= 1; --i) {
        char card[FLEN_CARD] = {};
        fits_read_record(file, i, card, &status);
        check_fits(status, path, "cannot inspect the FITS header");
        if (std::strncmp(card, "COMMENT ", 8) == 0) {
            fits_delete_record(file, i, &status);
            check_fits(status, path, "cannot edit the FITS header");
        }
    }
}

// Text for people as HISTORY cards of at most 72 characters, broken between
// words, the later ones indented.
std::vector<std::string> history_lines(const std::string& text) {
    constexpr std::size_t width = 72;
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line = " ";
        }
        if (!line.empty() && line != " ") line += ' ';
        line += word;
        start = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The source's cards, then the recipe and the notes: HISTORY for people (the
// recipe's first), and the recipe as one keyword, a long string continued
// over CONTINUE cards, for programs.
void write_notes(fitsfile* file, const std::string& path, const SaveNotes& notes) {
    int status = 0;
    // A string continued over CONTINUE cards is announced by LONGSTRN, as
    // readers of the convention expect; the recipe is always such a string.
    const auto starts = [](const std::string& card, std::string_view name) { return card.starts_with(name); };
    const bool continued = !notes.recipe.empty() || std::any_of(notes.header.cards.begin(), notes.header.cards.end(),
                                                                 [&](const std::string& c) { return starts(c, "CONTINUE"); });
    const bool announced = std::any_of(notes.header.cards.begin(), notes.header.cards.end(),
                                       [&](const std::string& c) { return starts(c, "LONGSTRN="); });
    if (continued && !announced) {
        fits_write_key_str(file, "LONGSTRN", "OGIP 1.0", "long strings go on over CONTINUE cards", &status);
        check_fits(status, path, "cannot write the FITS header");
    }
    for (const std::string& card : notes.header.cards) {
        fits_write_record(file, card.c_str(), &status);
        check_fits(status, path, "cannot write the source's header cards");
    }
    const auto printable = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
    };
    const auto write_history = [&](const std::string& text) {
        for (const std::string& line : history_lines(text)) {
            fits_write_history(file, line.c_str(), &status);
            check_fits(status, path, "cannot write the FITS header");
        }
    };
    if (!printable(notes.recipe))
        throw ImageIoError(path, "the recipe to record holds characters a FITS header cannot: please report this");
    for (const std::string& text : notes.history)
        if (!printable(text))
            throw ImageIoError(path, "a note to record holds characters a FITS header cannot: please report this");
    if (!notes.recipe.empty()) write_history("Finished with " + notes.recipe);
    for (const std::string& text : notes.history) write_history(text);
    if (notes.recipe.empty()) return;
    fits_write_key_longstr(file, "QUORSET", notes.recipe.c_str(), "how QUOR finished this picture", &status);
    check_fits(status, path, "cannot write the FITS header");
}

}  // namespace

void write_fits(const std::string& path, const cv::Mat& bgr, const SaveNotes& notes, Output& out) {
    require_bgr8(path, bgr);
    constexpr std::uint64_t block = 2880;
    const std::uint64_t plane = static_cast<std::uint64_t>(bgr.rows) * static_cast<std::uint64_t>(bgr.cols);
    const std::uint64_t data_bytes = 3 * plane * sizeof(float);
    const std::uint64_t padded_data_bytes = (data_bytes + block - 1) / block * block;

    // The header is made by cfitsio in a small memory file and taken from
    // it card by card; the data unit, which is all but a few kilobytes of the
    // file, goes to `out` as it is computed. The memory file is never flushed
    // with the picture's header in it: cfitsio would extend it to the size of
    // the whole data unit, in zeros.
    MallocBuffer buffer;
    buffer.size = 2 * block;
    buffer.data = std::malloc(buffer.size);
    if (buffer.data == nullptr) refuse_memory(path, bgr.size(), save_memory_bytes(path, bgr.size()));

    int status = 0;
    fitsfile* raw = nullptr;
    fits_create_memfile(&raw, &buffer.data, &buffer.size, block * 16, std::realloc, &status);
    FitsHandle file(raw);
    check_fits(status, path, "cannot start the FITS file");

    LONGLONG axes[3] = {bgr.cols, bgr.rows, 3};
    fits_create_imgll(file.get(), FLOAT_IMG, 3, axes, &status);
    check_fits(status, path, "cannot write the FITS header");
    delete_comment_cards(file.get(), path);
    write_notes(file.get(), path, notes);

    // Every card blank-padded to 80 characters, the END card last (and
    // counted); the header unit is then filled with blanks to a whole block.
    char* cards = nullptr;
    int count = 0;
    fits_hdr2str(file.get(), 0, nullptr, 0, &cards, &count, &status);
    const std::unique_ptr<char, void (*)(char*)> owned(cards, [](char* p) {
        int ignored = 0;
        if (p != nullptr) fits_free_memory(p, &ignored);
    });
    check_fits(status, path, "cannot write the FITS header");
    std::string header(cards);
    const std::string end_card = "END" + std::string(77, ' ');
    if (header.size() != 80 * static_cast<std::size_t>(count) || !header.ends_with(end_card))
        throw ImageIoError(path, "the FITS header came out in an unexpected form: please report this");
    header.resize((header.size() + block - 1) / block * block, ' ');
    // Closing would also extend the memory file to the whole data unit;
    // emptied first (the primary HDU becomes one without data), it stays
    // small.
    fits_delete_hdu(file.get(), nullptr, &status);
    check_fits(status, path, "cannot finish the FITS header");
    close_fits(file, path);
    out.write({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});

    // Cube of 3 x height x width: plane 1 red, 2 green, 3 blue, first row on
    // top (the reader's convention, so a saved file loads back unchanged).
    // Each sample is the float nearest v / 255: a true division, since
    // multiplying by a rounded 1/255 misses the last bit for many v. Stored
    // as FITS stores BITPIX -32, IEEE 754 single precision, most significant
    // byte first; then zeros up to the end of the last 2880-byte block. The
    // 256 samples' four bytes are worked out once; the planes are then
    // copied out of that table about a megabyte at a time, never less than a
    // row.
    std::uint8_t stored[256][4];
    for (int v = 0; v < 256; ++v) {
        const float sample = static_cast<float>(v) / 255.0f;
        std::uint32_t bits = 0;
        std::memcpy(&bits, &sample, sizeof bits);
        for (int k = 0; k < 4; ++k) stored[v][k] = static_cast<std::uint8_t>(bits >> (24 - 8 * k));
    }
    const std::size_t row_bytes = static_cast<std::size_t>(bgr.cols) * sizeof(float);
    const int rows_per_chunk = static_cast<int>(std::clamp<std::size_t>((1 << 20) / row_bytes, 1, bgr.rows));
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(rows_per_chunk) * row_bytes);
    for (int p = 0; p < 3; ++p) {
        const int channel = 2 - p;  // BGR in memory
        for (int y0 = 0; y0 < bgr.rows; y0 += rows_per_chunk) {
            const int rows = std::min(rows_per_chunk, bgr.rows - y0);
            std::uint8_t* o = chunk.data();
            for (int y = y0; y < y0 + rows; ++y) {
                const std::uint8_t* pixels = bgr.ptr<std::uint8_t>(y) + channel;
                for (int x = 0; x < bgr.cols; ++x, o += 4) std::memcpy(o, stored[pixels[3 * x]], 4);
            }
            out.write({chunk.data(), static_cast<std::size_t>(rows) * row_bytes});
        }
    }
    const std::vector<std::uint8_t> fill(static_cast<std::size_t>(padded_data_bytes - data_bytes), 0);
    out.write(fill);
}

}  // namespace quor::imageio::detail

// Reading a FITS file into an 8-bit BGR picture: the picture HDU of a plain
// file, of a gzip-compressed one, or a tile-compressed image in either.
//
// The file is opened once. A gzip-compressed file is unpacked into memory,
// and a tile-compressed image unpacked there by cfitsio, before anything
// else; what follows reads the plain FITS file that results exactly as it
// reads one on disk, so the checks, the stretch and the bytes are those of
// the uncompressed file by construction.
//
// The opening goes in stages, each in a file of its own: open the file
// (fits_open), find the picture's HDU (fits_hdu, whose extensions' cards
// fits_cards checks first), unpack a tile-compressed image (its header
// checked by fits_image, its tiles by fits_tiles and the codecs' files,
// then fits_unpack), check the plain image's header (fits_image), and
// choose the source of its samples (fits_source).

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fits_bytes.h"
#include "fits_cards.h"
#include "fits_handle.h"
#include "fits_hdu.h"
#include "fits_header.h"
#include "fits_image.h"
#include "fits_open.h"
#include "fits_source.h"
#include "fits_tiles.h"
#include "fits_unpack.h"
#include "imageio/fits_samples.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "internal.h"
#include "stretch.h"
#include "unpacked.h"

namespace quor::imageio {
namespace {

using detail::check_fits;
using detail::FitsHandle;
using detail::MemoryFile;
using detail::ReadableFile;
using detail::fits::CheckedHeader;
using detail::fits::CompressedImage;
using detail::fits::FitsBytes;
using detail::fits::reading_bytes;
using detail::fits::unpacking_bytes;
using stretch::block_samples;
using stretch::Layout;
using stretch::SampleSource;

// A FITS file opened at its picture HDU: the file once, its bytes unpacked
// into memory where they are compressed, cfitsio's handle on the plain FITS
// file that results, its header checked, and the source of its samples.
// The samples are read without cfitsio, which is closed once the header is
// read.
class OpenFits {
public:
    // What opening is for: the picture; only what its header says (the
    // size and the memory reading needs), which unpacks no more than it
    // must; or the picture HDU's header cards alone. Each stage below stops
    // where its purpose is served, and a gzip file is unpacked only as far
    // as the purpose needs: the purpose reaches into more than one stage,
    // so it is held here rather than split into one opening per purpose.
    enum class Purpose { picture, header, cards };

    OpenFits(const std::string& path, Purpose purpose)
        : OpenFits(std::make_unique<ReadableFile>(path), nullptr, path, purpose) {}
    OpenFits(const ReadableFile& file, const std::string& path, Purpose purpose)
        : OpenFits(nullptr, &file, path, purpose) {}

private:
    // The stages in order.
    OpenFits(std::unique_ptr<ReadableFile> owned, const ReadableFile* file, const std::string& path, Purpose purpose)
        : path_(path), owned_(std::move(owned)), file_(owned_ ? *owned_ : *file) {
        if (!open(purpose)) return;
        const bool compressed = find_hdu();
        if (purpose == Purpose::cards) return;
        if (compressed && !unpack(purpose)) return;
        check();
        if (purpose == Purpose::header) return;
        choose_source();
    }

public:
    const CheckedHeader& header() const { return header_; }
    SampleSource& samples() { return *source_; }
    // The picture HDU's header as it stands in the file, and the primary
    // header where the picture is in an extension that inherits it
    // (INHERIT = T), else empty.
    const std::vector<std::string>& cards() const { return cards_; }
    const std::vector<std::string>& inherited_cards() const { return inherited_; }

    // A string keyword of the picture HDU, continued over CONTINUE cards
    // where it is long, or nothing without it. Opened for its cards only.
    std::optional<std::string> long_string(const char* name) const { return detail::long_string(cards_, name, path_); }
    cv::Size size() const { return size_; }
    // The memory reading needs at its peak, the picture included, from the
    // start (what is held already counts in it).
    std::uint64_t need() const { return need_; }

    // Ends the hold on the file, reporting a failed close.
    void close() {
        source_.reset();
        if (fits_) detail::close_fits(fits_, path_);
        unpacked_.reset();
    }

private:
    // Opening: cfitsio's handle on the file on disk, or on what a gzip file
    // unpacks to. False where the beginning of a gzip file showed all that
    // was asked for (the header alone).
    bool open(Purpose purpose) {
        std::array<std::uint8_t, 80> head{};
        const std::size_t n = file_.read_at(0, head.data(), head.size());
        if (detail::fits::check_signature(head.data(), n, path_)) return open_gzip(purpose);
        fits_ = detail::fits::open_on_disk(file_, path_);
        bytes_.file = &file_;
        return true;
    }

    // Finding the HDU: cfitsio moved to the picture's, and its cards read.
    // Says whether it is tile-compressed.
    bool find_hdu() {
        const std::optional<bool> compressed = detail::fits::find_picture_hdu(fits_.get(), bytes_, path_, true);
        read_cards();
        return *compressed;
    }

    // Unpacking a tile-compressed image: its header and table checked, the
    // memory it needs held against what there is, its tiles checked, and
    // then cfitsio moved to the plain image it unpacks to in memory. False
    // where only the header was asked for, which the compressed image's
    // header has shown.
    bool unpack(Purpose purpose) {
        const CompressedImage image = detail::fits::check_compressed(fits_.get(), path_, bytes_.size());
        const Layout& layout = image.shape.layout;
        need_ = image.unpacked_bytes + reading_bytes(layout) + unpacking_bytes(image.tile_samples);
        size_ = {layout.cols, layout.rows};
        if (purpose == Purpose::header) return false;
        // The unpacked file and the picture, beside what is held now.
        require_memory(path_, size_, need_);
        detail::fits::check_tiles(fits_.get(), bytes_, path_);
        std::unique_ptr<MemoryFile> unpacked = detail::fits::unpack_tiles(fits_.get(), image, path_);
        detail::close_fits(fits_, path_);
        unpacked_ = std::move(unpacked);  // a gzip file's bytes go now
        fits_ = detail::fits::open_in_memory(*unpacked_, path_);
        bytes_ = FitsBytes{nullptr, unpacked_.get()};
        int status = 0;
        fits_movabs_hdu(fits_.get(), detail::fits::unpacked_image_hdu, nullptr, &status);
        check_fits(status, path_, "cannot unpack the tile-compressed image");
        return true;
    }

    // Checking the plain image's header against the file that holds it.
    void check() {
        header_ = detail::fits::check_header(fits_.get(), path_, bytes_.size());
        size_ = {header_.layout.cols, header_.layout.rows};
        need_ = std::max(need_, reading_bytes(header_.layout));
    }

    // Choosing the source: the samples are read without cfitsio.
    void choose_source() {
        detail::close_fits(fits_, path_);
        // Both passes read the data unit in order.
        if (bytes_.memory == nullptr)
            ::posix_fadvise(file_.descriptor(), static_cast<off_t>(header_.data_start), 0, POSIX_FADV_SEQUENTIAL);
        source_ = detail::fits::raw_source(bytes_, header_, path_);
    }

    // The cards of the HDU cfitsio is at, and the primary header's where
    // that is an extension inheriting it.
    void read_cards() {
        cards_ = detail::header_cards(fits_.get(), path_);
        int status = 0;
        int hdu = 1;
        fits_get_hdu_num(fits_.get(), &hdu);
        if (hdu == 1 || !detail::inherits_primary(cards_)) return;
        fits_movabs_hdu(fits_.get(), 1, nullptr, &status);
        check_fits(status, path_, "cannot read the FITS primary header");
        inherited_ = detail::header_cards(fits_.get(), path_);
        fits_movabs_hdu(fits_.get(), hdu, nullptr, &status);
        check_fits(status, path_, "cannot read the FITS file's extensions");
    }

    // What the unpacked beginning of a gzip file shows of the picture's
    // HDU, if it shows its header (and, for a tile-compressed image, its
    // table) whole: the picture's size and the memory reading it needs (for
    // a tile-compressed image, with unpacking it), and where the HDU ends.
    struct Beginning {
        PictureHeader header;
        std::uint64_t end;
    };

    // A gzip-compressed file: unpacked into memory, where cfitsio opens the
    // FITS file it holds. It is unpacked a stretch at a time until its
    // beginning shows the picture's header, and then no further than the
    // picture's HDU ends: what the FITS structure itself, by the cards of
    // its headers, says a reading needs. What the gzip file says of its own
    // size is never believed, and whatever follows the picture's HDU (more
    // HDUs, or gigabytes of zeros) is never unpacked. Before the rest is
    // unpacked, the picture's need is held against the memory there is, and
    // then every growth of the buffer. For the header alone, or for the
    // picture HDU's cards, only as much is unpacked as shows them. False
    // where the header alone was asked for: the size and the need are then
    // known.
    bool open_gzip(Purpose purpose) {
        detail::GzipReader gzip(file_, path_);
        unpacked_ = std::make_unique<MemoryFile>();
        bool ended = false;
        const Beginning found = unpack_beginning(gzip, ended);
        size_ = found.header.size;
        const std::uint64_t picture_need = found.header.loading_bytes;
        // The unpacked file up to the picture HDU's end, or what is held.
        need_ = std::max<std::uint64_t>(found.end, unpacked_->length()) + picture_need;
        // The beginning showed what was asked: the header, checked as far
        // as its cards go (whether the data is all there is the reading's
        // to find), and the picture HDU's cards.
        if (purpose == Purpose::header) return false;
        if (purpose == Purpose::picture) unpack_picture_hdu(gzip, found, picture_need, ended);
        fits_ = detail::fits::open_in_memory(*unpacked_, path_);
        bytes_.memory = unpacked_.get();
        return true;
    }

    // Unpacks the gzip file a stretch at a time, each four times the last,
    // until its beginning shows the picture's header or the file ends
    // (`ended`). A header that runs on without an END card is refused.
    Beginning unpack_beginning(detail::GzipReader& gzip, bool& ended) {
        for (std::uint64_t target = std::uint64_t{64} << 10;; target *= 4) {
            ended = gzip.unpack(*unpacked_, target, 0);
            std::uint64_t waiting = 0;
            const std::optional<Beginning> found = beginning(ended, waiting);
            // The file unpacked whole shows it, or its check refused it.
            if (found || ended) return *found;
            if (unpacked_->length() - std::min<std::uint64_t>(waiting, unpacked_->length()) >
                detail::fits::most_header_blocks * 2880)
                throw ImageIoError(path_, "the file is damaged: a header that begins at byte " + std::to_string(waiting) +
                                              " of the unpacked file runs on for more than " +
                                              std::to_string(detail::fits::most_header_blocks * 36) +
                                              " cards without an END card");
        }
    }

    // The rest of the picture's HDU, up to its end (`found.end`) and no
    // further: refused first for the memory it needs, as a picture that is
    // larger than the memory there is, whether or not the file holds all it
    // announces: that is found by unpacking it.
    void unpack_picture_hdu(detail::GzipReader& gzip, const Beginning& found, std::uint64_t picture_need, bool ended) {
        require_memory(path_, size_, need_);
        if (!ended && !gzip.unpack(*unpacked_, found.end, picture_need, size_) && unpacked_->length() == found.end)
            gzip.ends_here();  // a file that ends here is checked to its end
        if (unpacked_->length() > found.end) unpacked_->set_length(found.end);
    }

    // `whole`: the file is unpacked whole. Otherwise nothing means that more
    // is needed, and `waiting` is where the header still to come begins.
    std::optional<Beginning> beginning(bool whole, std::uint64_t& waiting) {
        waiting = unpacked_->length();
        if (whole || unpacked_->length() >= 9) detail::fits::require_fits_in_memory(*unpacked_, path_);
        if (unpacked_->length() < 9) return std::nullopt;
        const FitsBytes bytes{nullptr, unpacked_.get()};
        int status = 0;
        fitsfile* raw = nullptr;
        fits_open_memfile(&raw, "unpacked", READONLY, unpacked_->pointer(), unpacked_->length_field(), 0, nullptr,
                          &status);
        FitsHandle opened(raw);
        if (status != 0) {
            // A primary header that is all there has the last word.
            if (whole || detail::fits::header_end(bytes, 0, detail::fits::most_header_blocks))
                check_fits(status, path_, "cannot open as FITS");
            fits_clear_errmsg();
            waiting = 0;
            return std::nullopt;
        }
        const std::optional<bool> compressed =
            detail::fits::find_picture_hdu(opened.get(), bytes, path_, whole, &waiting);
        if (!compressed) return std::nullopt;
        return picture_beginning(opened.get(), *compressed, whole);
    }

    // The picture HDU `opened` is at, in the beginning unpacked so far
    // (`whole`: the whole file): nothing where it is tile-compressed and its
    // table is not all there yet.
    std::optional<Beginning> picture_beginning(fitsfile* opened, bool compressed, bool whole) {
        const detail::HduAddress address = detail::hdu_address(opened, path_);
        const auto end = static_cast<std::uint64_t>(std::max<LONGLONG>(address.data_end, 0));
        if (compressed) {
            // The table must be all there to be checked.
            if (!whole && end > unpacked_->length()) return std::nullopt;
            const CompressedImage image = detail::fits::check_compressed(opened, path_, unpacked_->length());
            return Beginning{{{image.shape.layout.cols, image.shape.layout.rows},
                              image.unpacked_bytes + reading_bytes(image.shape.layout) +
                                  unpacking_bytes(image.tile_samples)},
                             end};
        }
        const detail::fits::ImageShape shape = detail::fits::check_image(opened, path_).shape;
        return Beginning{{{shape.layout.cols, shape.layout.rows}, reading_bytes(shape.layout)}, end};
    }

    std::string path_;
    std::unique_ptr<ReadableFile> owned_;  // when opened here by name
    const ReadableFile& file_;
    std::unique_ptr<MemoryFile> unpacked_;  // declared before fits_: closed after it
    FitsHandle fits_;
    FitsBytes bytes_;
    CheckedHeader header_{};
    cv::Size size_;
    std::uint64_t need_ = 0;
    std::vector<std::string> cards_;
    std::vector<std::string> inherited_;
    std::unique_ptr<SampleSource> source_;
};

// How the picture's axes become the saved cube's.
detail::SourceAxes source_axes(const Layout& layout) {
    switch (layout.kind) {
        case Layout::grey: return detail::SourceAxes::grey;
        case Layout::planes: return detail::SourceAxes::planes;
        case Layout::interleaved: break;
    }
    return detail::SourceAxes::interleaved;
}

// Every sample of the file as the source gives it.
template <class T>
std::vector<T> all_samples(const std::string& path) {
    OpenFits fits(path, OpenFits::Purpose::picture);
    const std::uint64_t total = fits.header().samples;
    require_memory(path, fits.size(), total * sizeof(T));
    std::vector<T> out(static_cast<std::size_t>(total));
    for (std::uint64_t first = 0; first < total; first += block_samples)
        fits.samples().read(first, static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, total - first)),
                            out.data() + first);
    fits.close();
    return out;
}

}  // namespace

PictureHeader detail::fits_picture_header(const ReadableFile& file, const std::string& path) {
    OpenFits fits(file, path, OpenFits::Purpose::header);
    return {fits.size(), fits.need()};
}

// The steps in order: the file opened at its picture (unpacked first where
// it is compressed), the header check, the first pass for the minimum and
// the maximum, the second pass that stretches each block and writes it into
// the picture. Neither pass holds more than a block of samples; the file is
// closed before the picture is handed back.
cv::Mat read_fits(const std::string& path) { return detail::read_fits_picture(ReadableFile(path), path).image; }

LoadedPicture detail::read_fits_picture(const ReadableFile& file, const std::string& path,
                                        const std::optional<StretchRequest>& stretch) {
    OpenFits fits(file, path, OpenFits::Purpose::picture);
    const CheckedHeader& header = fits.header();
    const std::uint64_t reading = reading_bytes(header.layout) + (stretch ? stretch::curve_pass_bytes : 0);
    require_memory(path, fits.size(), reading);
    try {
        stretch::Stretched picture = stretch::stretch_into_picture(
            fits.samples(), stretch::SampleKind{header.bitpix < 0}, header.layout, stretch);
        fits.close();
        SourceHeader kept{detail::carried_cards(fits.cards(), fits.inherited_cards(), source_axes(header.layout))};
        return {std::move(picture.bgr), std::move(kept), picture.curve};
    } catch (const std::exception& e) {
        if (!is_out_of_memory(e)) throw;
        refuse_memory(path, fits.size(), reading);
    }
}

std::optional<std::string> detail::fits_recipe(const std::string& path) {
    OpenFits fits(path, OpenFits::Purpose::cards);
    return fits.long_string("QUORSET");
}

std::vector<double> read_fits_samples(const std::string& path) { return all_samples<double>(path); }

std::vector<float> read_fits_samples_single(const std::string& path) { return all_samples<float>(path); }

}  // namespace quor::imageio

/*
 * Builds the errors that end a verification run and their two text forms: `message` for people and
 * `debug` for a struct-like dump. Both forms dispatch on the active kind through a local visitor
 * struct passed to `std::visit`, so each kind needs an overload in each visitor. `source` exposes
 * the wrapped `IoError` of the Io kind only. `changed_while_read` gives readers of data files one
 * error for a file whose length moved under them.
 */
#include "verify/verify_error.hpp"

#include <fmt/format.h>

#include "base/path_display.hpp"
#include "format/store_layout.hpp"

namespace kro::verify {

// The kind is UnexpectedEof, the same kind a plain short read gets, and `what` is copied into the
// message, e.g. "v3 file changed while it was being read".
base::IoError changed_while_read(std::string_view what) {
    return base::IoError::with_message(base::IoErrorKind::UnexpectedEof,
                                       std::string(what) + " changed while it was being read");
}
namespace {

// A path in its debug form: its display text, quoted.
std::string quoted(const std::filesystem::path& path) {
    return fmt::format("\"{}\"", base::display_path(path));
}

}  // namespace

// Only the view of `action` is stored, while `path` and `source` go into the kind itself.
VerifyError VerifyError::io(std::string_view action, const std::filesystem::path& path,
                            base::IoError source) {
    return VerifyError(VerifyErrorKind::Io{action, path, std::move(source)});
}

std::string VerifyError::message() const {
    // Each overload yields a single line built from the kind's fields.
    struct Visitor {
        std::string operator()(const VerifyErrorKind::NotAStore& k) const {
            return fmt::format("{} is not a valid KRO store (missing {}/{} directory)",
                               base::display_path(k.root), format::METADATA_DIR, format::ROOTS_DIR);
        }
        std::string operator()(const VerifyErrorKind::Io& k) const {
            return fmt::format("{} at {}", k.action, base::display_path(k.path));
        }
        std::string operator()(const VerifyErrorKind::ExcessiveNesting& k) const {
            return fmt::format("store directories nest more than {} levels deep at {}", MAX_STORE_DEPTH,
                               base::display_path(k.path));
        }
        // The bound formats its own text, so this kind adds nothing around it.
        std::string operator()(const VerifyErrorKind::InvalidOptions& k) const { return k.bound.message(); }
        std::string operator()(const VerifyErrorKind::TooFewDescriptors& k) const {
            return fmt::format(
                "the limit of open files ({}) is too low to verify with: at least {} are needed", k.limit,
                k.need);
        }
    };
    return std::visit(Visitor{}, kind());
}

const base::Error* VerifyError::source() const {
    // The pointer points into this error's own kind, so it is valid only while this error lives;
    // every other kind has no underlying error.
    if (const auto* io = get_if<VerifyErrorKind::Io>()) return &io->source;
    return nullptr;
}

std::string VerifyError::debug() const {
    // The doubled braces in these formats are fmt's escape for literal braces, and paths go
    // through `quoted` while numbers print bare.
    struct Visitor {
        std::string operator()(const VerifyErrorKind::NotAStore& k) const {
            return fmt::format("NotAStore {{ root: {} }}", quoted(k.root));
        }
        std::string operator()(const VerifyErrorKind::Io& k) const {
            return fmt::format("Io {{ action: \"{}\", path: {}, source: {} }}", k.action, quoted(k.path),
                               k.source.debug());
        }
        std::string operator()(const VerifyErrorKind::ExcessiveNesting& k) const {
            return fmt::format("ExcessiveNesting {{ path: {} }}", quoted(k.path));
        }
        std::string operator()(const VerifyErrorKind::InvalidOptions& k) const {
            return fmt::format("InvalidOptions {{ field: \"{}\", value: {}, minimum: {} }}", k.bound.field,
                               k.bound.value, k.bound.minimum);
        }
        std::string operator()(const VerifyErrorKind::TooFewDescriptors& k) const {
            return fmt::format("TooFewDescriptors {{ limit: {}, need: {} }}", k.limit, k.need);
        }
    };
    // The kind's text and the backtrace's own debug form are nested inside the outer VerifyError
    // and VerifyErrorInner wrappers.
    return fmt::format("VerifyError {{ inner: VerifyErrorInner {{ kind: {}, backtrace: {} }} }}",
                       std::visit(Visitor{}, kind()), backtrace().debug());
}

}  // namespace kro::verify

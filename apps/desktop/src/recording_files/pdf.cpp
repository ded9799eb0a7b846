// PDF through cairo and Pango. Each text line gets a layout of its own and pages are filled by
// the extents of the wrapped lines: laying out the rest of the text once per page costs pages ×
// text, and one layout of a long transcript takes seconds.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "../path_text.hpp"
#include "harkwell_desktop/recording_files/atomic_file.hpp"
#include "harkwell_desktop/recording_files/writers.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"

namespace harkwell_desktop::recording_files {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

template <class T>
void unref(T* o) {
  g_object_unref(o);
}

// Where cairo's output goes; a failed write is kept to be thrown once cairo has given up.
struct Sink {
  AtomicFile* file;
  std::exception_ptr failure;
};

cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<Sink*>(closure);
  if (sink->failure) return CAIRO_STATUS_WRITE_ERROR;
  try {
    sink->file->write(std::string_view(reinterpret_cast<const char*>(data), length));
    return CAIRO_STATUS_SUCCESS;
  } catch (...) {
    sink->failure = std::current_exception();
    return CAIRO_STATUS_WRITE_ERROR;
  }
}

bool valid_path(const std::filesystem::path& path) {
  if (path.empty() || !path.has_filename()) return false;
  if (!zc_core::config::text::is_valid_utf8(path.native())) return false;
  std::error_code ec;
  return !std::filesystem::is_directory(path, ec);
}

}  // namespace

void write_pdf(const std::filesystem::path& path, std::string_view heading, std::string_view text,
               const PdfPage& page) {
  if (!valid_path(path)) throw zc_core::Error("Invalid export path");
  std::string document;
  document.reserve(heading.size() + text.size() + 2);
  document.append(heading).append("\n\n").append(text);
  // Pango warns about and mangles ill-formed UTF-8; what the text export shows is U+FFFD.
  if (!zc_core::config::text::is_valid_utf8(document)) document = detail::lossy_text(document);

  AtomicFile file(path);
  Sink sink{&file, nullptr};
  Owned<cairo_surface_t, cairo_surface_destroy> surface(
      cairo_pdf_surface_create_for_stream(write_to_sink, &sink, page.width, page.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw zc_core::Error("Could not create the PDF");
  Owned<cairo_t, cairo_destroy> cr(cairo_create(surface.get()));

  // The thread's font map keeps the fonts loaded between exports on the same pool thread.
  Owned<PangoContext, unref<PangoContext>> context(
      pango_font_map_create_context(pango_cairo_font_map_get_default()));
  pango_cairo_update_context(cr.get(), context.get());
  Owned<PangoFontDescription, pango_font_description_free> font(
      pango_font_description_from_string("Helvetica"));
  pango_font_description_set_absolute_size(font.get(), page.font_size * PANGO_SCALE);

  const int width = static_cast<int>(page.text_width * PANGO_SCALE);
  double y = 0;  // from the top of the text area
  bool page_has_lines = false;
  for (const auto line : text_lines(document)) {
    Owned<PangoLayout, unref<PangoLayout>> layout(
        pango_layout_new(context.get()));
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_width(layout.get(), width);
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout.get(), line.data(), static_cast<int>(line.size()));
    Owned<PangoLayoutIter, pango_layout_iter_free> it(pango_layout_get_iter(layout.get()));
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(it.get(), nullptr, &logical);
      const double height = static_cast<double>(logical.height) / PANGO_SCALE;
      if (y + height > page.text_height) {
        if (!page_has_lines) throw zc_core::Error("Could not fit the export on a PDF page");
        cairo_show_page(cr.get());
        y = 0;
        page_has_lines = false;
        if (height > page.text_height)
          throw zc_core::Error("Could not fit the export on a PDF page");
      }
      const double baseline =
          static_cast<double>(pango_layout_iter_get_baseline(it.get()) - logical.y) / PANGO_SCALE;
      cairo_move_to(cr.get(), page.left + static_cast<double>(logical.x) / PANGO_SCALE,
                    page.top + y + baseline);
      pango_cairo_show_layout_line(cr.get(), pango_layout_iter_get_line_readonly(it.get()));
      y += height;
      page_has_lines = true;
    } while (pango_layout_iter_next_line(it.get()));
  }
  if (page_has_lines) cairo_show_page(cr.get());
  cr.reset();
  cairo_surface_finish(surface.get());
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw zc_core::Error("Could not create the PDF");
  surface.reset();
  file.commit();
}

}  // namespace harkwell_desktop::recording_files

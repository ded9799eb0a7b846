// Shows a leak of Debian 12's cairo (1.16) that the desktop's PDF export meets: finishing a PDF
// surface that shows text in a CJK font (the export's fallback for Chinese and Japanese lines,
// fonts-noto-cjk) leaves one block of 768 bytes, allocated inside cairo_surface_finish while the
// font's subset is written, that nothing points to afterwards. Latin text alone leaks nothing.
//
// It uses nothing of ours, only cairo and Pango, and frees everything it makes. Run it with
// tests/sanitizers/cairo-pdf-finish-leak, which builds it with AddressSanitizer: exit status 1
// (LeakSanitizer's report) while the leak is there, 0 once cairo frees the block.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

static cairo_status_t discard(void *closure, const unsigned char *data, unsigned int length) {
  (void)closure;
  (void)data;
  (void)length;
  return CAIRO_STATUS_SUCCESS;
}

int main(void) {
  cairo_surface_t *surface = cairo_pdf_surface_create_for_stream(discard, NULL, 595, 842);
  cairo_t *cr = cairo_create(surface);
  PangoContext *context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  pango_cairo_update_context(cr, context);
  PangoFontDescription *font = pango_font_description_from_string("Helvetica 10");
  PangoLayout *layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "说话人 2: 我们讨论了预算。話者 3: 次の四半期の予算", -1);
  cairo_move_to(cr, 50, 50);
  pango_cairo_show_layout(cr, layout);
  cairo_show_page(cr);
  g_object_unref(layout);
  pango_font_description_free(font);
  g_object_unref(context);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const int failed = cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return failed ? 3 : 0;
}

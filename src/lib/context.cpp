/*
 * Decodes the built-in PNG icon into packed RGBA rows and assembles the program's fixed
 * configuration: one main window, the icon, the policy directives, and a page table whose policy
 * is built from those directives and the page scripts' digests. build_context decodes the icon
 * first and returns its error before filling in anything else.
 */
#include "lib/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>

namespace bridge::app {

namespace {

// Lets unique_ptr hold GLib object references, so every early return drops the stream and pixbufs
// it has taken.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

std::expected<Icon, std::string> decode_icon(std::span<const unsigned char> png, std::uint32_t width,
                                             std::uint32_t height) {
  std::unique_ptr<GInputStream, GObjectUnref> stream(g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr));
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, GObjectUnref> pixbuf(gdk_pixbuf_new_from_stream(stream.get(), nullptr, &error));
  if (!pixbuf) {
    std::string text = error ? error->message : "unreadable image";
    if (error) g_error_free(error);
    return std::unexpected("icon: " + text);
  }
  GdkPixbuf* loaded = pixbuf.get();
  // The size must match exactly: asking for 32 by 32 refuses a 64 by 64 PNG, and 16-bit samples
  // are refused too.
  if (gdk_pixbuf_get_width(loaded) != static_cast<int>(width) ||
      gdk_pixbuf_get_height(loaded) != static_cast<int>(height) ||
      gdk_pixbuf_get_colorspace(loaded) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(loaded) != 8) {
    return std::unexpected("icon: not a " + std::to_string(width) + " by " + std::to_string(height) +
                           " pixel image of 8-bit RGB channels");
  }
  // Gives RGBA whatever the PNG held; an opaque image gets alpha 255.
  std::unique_ptr<GdkPixbuf, GObjectUnref> rgba(gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0));
  if (!rgba) return std::unexpected("icon: out of memory");
  Icon icon{width, height, {}};
  icon.rgba.reserve(std::size_t{width} * height * 4);
  // A pixbuf row can be padded past width * 4 bytes. Copying only width * 4 bytes from each
  // stride-spaced row drops that padding, so a 32-wide icon gives 128 bytes per row and 4096 bytes
  // in all.
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  for (std::uint32_t row = 0; row < height; ++row) {
    const guint8* line = pixels + static_cast<std::size_t>(row) * stride;
    icon.rgba.insert(icon.rgba.end(), line, line + std::size_t{width} * 4);
  }
  return icon;
}

std::expected<Context, std::string> build_context() {
  auto icon = decode_icon(page_data::icon_png, 32, 32);
  if (!icon) return std::unexpected(icon.error());

  Context context;
  context.product_name = std::string(product_name);
  context.version = std::string(product_version);
  context.identifier = std::string(app_identifier);
  context.global_script = true;
  context.windows.push_back(WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = std::string(product_name),
      .width = 720.0,
      .height = 640.0,
      .create = true,
  });
  context.icon = std::move(*icon);
  context.csp_directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self'",
      "img-src 'self' data:",
      "connect-src ipc: " + std::string(ipc_origin),
  };
  // Built after csp_directives is set, because the page policy is derived from those directives.
  context.pages = PageTable(page_data::files, content_security_policy(context.csp_directives, page_data::script_digests));
  return context;
}

}  // namespace bridge::app

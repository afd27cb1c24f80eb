#include "shell/gtk/page_cover.h"

#include <algorithm>
#include <utility>

namespace quillon {

namespace {

// Enough for any burst of clicks and keys in the second or two a page takes to load; past it
// the oldest input is the least likely to still be meant.
constexpr std::size_t kMaxHeldEvents = 64;
constexpr int kMinPictureSide = 64;

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct PngReader {
  const std::string* png;
  std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->png->size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
  std::copy_n(reader->png->data() + reader->at, length, data);
  reader->at += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

PageCover::~PageCover() { lift(nullptr); }

void PageCover::keep(cairo_surface_t* snapshot) {
  png_.clear();
  // A page that was never on screen has no size worth a picture.
  if (snapshot == nullptr || cairo_surface_get_type(snapshot) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_width(snapshot) < kMinPictureSide ||
      cairo_image_surface_get_height(snapshot) < kMinPictureSide) {
    return;
  }
  cairo_surface_get_device_scale(snapshot, &scale_x_, &scale_y_);
  std::string png;
  if (cairo_surface_write_to_png_stream(snapshot, append_png, &png) == CAIRO_STATUS_SUCCESS) {
    png_ = std::move(png);
  }
}

bool PageCover::show_over(GtkOverlay* overlay, std::function<void()> drawn) {
  if (png_.empty() || shown()) return false;
  PngReader reader{&png_};
  cairo_surface_t* picture = cairo_image_surface_create_from_png_stream(read_png, &reader);
  if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(picture);
    png_.clear();
    return false;
  }
  // The file keeps the pixels, not how many of them make a point on this screen.
  cairo_surface_set_device_scale(picture, scale_x_, scale_y_);
  picture_ = picture;
  drawn_ = std::move(drawn);
  area_ = gtk_drawing_area_new();
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                   GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(on_input), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(on_input), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(on_input), this);
  g_signal_connect(area_, "realize", G_CALLBACK(on_realize), nullptr);
  gtk_overlay_add_overlay(overlay, area_);
  gtk_widget_show(area_);
  // Keys reach the window before its focused page: held there, before the page sees them.
  toplevel_ = gtk_widget_get_toplevel(GTK_WIDGET(overlay));
  key_press_handler_ = g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(on_input), this);
  key_release_handler_ =
      g_signal_connect(toplevel_, "key-release-event", G_CALLBACK(on_input), this);
  return true;
}

void PageCover::lift(GtkWidget* page) {
  if (!shown()) return;
  drawn_ = nullptr;
  if (drawn_source_ != 0) g_source_remove(std::exchange(drawn_source_, 0));
  g_signal_handler_disconnect(toplevel_, std::exchange(key_press_handler_, 0));
  g_signal_handler_disconnect(toplevel_, std::exchange(key_release_handler_, 0));
  toplevel_ = nullptr;
  gtk_widget_destroy(std::exchange(area_, nullptr));
  cairo_surface_destroy(std::exchange(picture_, nullptr));
  std::vector<GdkEvent*> held = std::exchange(held_, {});
  GdkWindow* target = page != nullptr ? gtk_widget_get_window(page) : nullptr;
  if (target != nullptr) gtk_widget_grab_focus(page);
  for (GdkEvent* event : held) {
    // The picture lay exactly over the page: the same coordinates, now on the page's window.
    if (target != nullptr) {
      g_object_unref(event->any.window);
      event->any.window = GDK_WINDOW(g_object_ref(target));
      gtk_widget_event(page, event);
    }
    gdk_event_free(event);
  }
}

gboolean PageCover::on_draw(GtkWidget* area, cairo_t* cr, gpointer self) {
  auto* cover = static_cast<PageCover*>(self);
  GtkStyleContext* style = gtk_widget_get_style_context(area);
  gtk_render_background(style, cr, 0, 0, gtk_widget_get_allocated_width(area),
                        gtk_widget_get_allocated_height(area));
  cairo_set_source_surface(cr, cover->picture_, 0, 0);
  cairo_paint(cr);
  // After the frame that shows the picture, not inside it.
  if (cover->drawn_ && cover->drawn_source_ == 0) {
    cover->drawn_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* owner = static_cast<PageCover*>(data);
          owner->drawn_source_ = 0;
          if (auto drawn = std::exchange(owner->drawn_, nullptr)) drawn();
          return G_SOURCE_REMOVE;
        },
        cover);
  }
  return TRUE;
}

gboolean PageCover::on_input(GtkWidget*, GdkEvent* event, gpointer self) {
  static_cast<PageCover*>(self)->hold(event);
  return TRUE;  // the page is not there yet
}

void PageCover::on_realize(GtkWidget* area, gpointer) {
  // The pointer tells that the window is on its way.
  GdkWindow* window = gtk_widget_get_window(area);
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(window), "progress");
  gdk_window_set_cursor(window, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
}

void PageCover::hold(const GdkEvent* event) {
  if (held_.size() >= kMaxHeldEvents) {
    gdk_event_free(held_.front());
    held_.erase(held_.begin());
  }
  held_.push_back(gdk_event_copy(event));
}

}  // namespace quillon

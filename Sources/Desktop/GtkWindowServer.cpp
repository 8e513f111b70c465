/*
 * Draws the app's panels as GTK popup windows and reports the primary monitor as the main screen.
 * Each panel paints its content view tree and the views' layers with cairo on every draw signal,
 * turning the platform's bottom-left origin into GTK's top-left one. A shown panel is placed on
 * the primary monitor and raised. A GLib timeout then redraws it about thirty times a second until
 * it is ordered out or destroyed. Clicks pass through it, and without a compositor its window is
 * cut to the content's rounded shape.
 */
#include "Desktop/GtkWindowServer.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace desktop {

namespace {

// Falls back to the first monitor when none is marked primary. An all-zero rectangle means there
// is no display or no monitor, and mainScreen turns that into no screen.
GdkRectangle primaryMonitorGeometry() {
    GdkRectangle geometry{0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return geometry;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_geometry(monitor, &geometry);
    return geometry;
}

void roundedRectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
    // Clamps the radius so the four corner arcs fit. A 40 by 10 rectangle asked for radius 8 gets
    // arcs of 5. A negative radius, such as a border inset larger than the corner radius, becomes
    // 0, which draws plain corners.
    radius = std::clamp(radius, 0.0, std::min(width, height) / 2);
    // The new sub-path keeps the outline from being joined to the current point. The arcs then run
    // clockwise in cairo's y-down space, starting at the top-right corner.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A layer in the coordinates of its parent (origin bottom-left), drawn into a parent of `parentHeight`.
void drawLayer(cairo_t* cr, const appkit::CALayer& layer, double originX, double originY, double parentHeight) {
    const double x = originX + layer.frame.origin.x;
    // Flips y into cairo's top-down space. For example, a 20-high layer at origin.y 10 inside a
    // 100-high parent starts 100 - 10 - 20 = 70 below the parent's top.
    const double y = originY + parentHeight - layer.frame.origin.y - layer.frame.size.height;
    const double width = layer.frame.size.width, height = layer.frame.size.height;
    // The background is filled before the sublayers so they paint over it. The border is stroked
    // after them so it stays on top.
    if (layer.backgroundColor) {
        roundedRectangle(cr, x, y, width, height, layer.cornerRadius);
        // Only a grey level is kept: the white component goes to red, green and blue alike.
        cairo_set_source_rgba(cr, layer.backgroundColor->white, layer.backgroundColor->white, layer.backgroundColor->white,
                              layer.backgroundColor->alpha);
        cairo_fill(cr);
    }
    for (const auto& sublayer : layer.sublayers) drawLayer(cr, *sublayer, x, y, height);
    if (layer.borderWidth > 0 && layer.borderColor) {
        // A cairo stroke is centred on its path. Insetting by half the width keeps, say, a 4-wide
        // border inside the frame. The radius shrinks by the same 2 so the curve stays concentric
        // with the fill.
        const double inset = layer.borderWidth / 2;
        roundedRectangle(cr, x + inset, y + inset, width - 2 * inset, height - 2 * inset, layer.cornerRadius - inset);
        cairo_set_source_rgba(cr, layer.borderColor->white, layer.borderColor->white, layer.borderColor->white,
                              layer.borderColor->alpha);
        cairo_set_line_width(cr, layer.borderWidth);
        cairo_stroke(cr);
    }
}

void drawView(cairo_t* cr, const appkit::NSView& view, double originX, double originY, double parentHeight) {
    const double x = originX + view.frame.origin.x;
    const double y = originY + parentHeight - view.frame.origin.y - view.frame.size.height;
    if (auto* effect = dynamic_cast<const appkit::NSVisualEffectView*>(&view)) {
        // The heads-up material: a light frosted fill behind the content, so dark bars read well.
        const double radius = view.layer ? view.layer->cornerRadius : 0;
        roundedRectangle(cr, x, y, view.frame.size.width, view.frame.size.height, radius);
        // The frosted fill goes under the view's layer and subviews, so everything else draws over
        // it.
        cairo_set_source_rgba(cr, 0.93, 0.93, 0.93, effect->material == appkit::NSVisualEffectView::Material::hudWindow ? 0.88 : 0.95);
        cairo_fill(cr);
    }
    if (view.layer) {
        // The layer is copied so its frame can be set to the view's own bounds without changing
        // the view. The view's layer therefore always fills the view, whatever frame the layer
        // holds.
        appkit::CALayer placed = *view.layer;
        placed.frame = appkit::NSRect(0, 0, view.frame.size.width, view.frame.size.height);
        drawLayer(cr, placed, x, y, view.frame.size.height);
    }
    // Subviews paint after the layer, over it, and each is placed within this view's height.
    for (const auto& subview : view.subviews) drawView(cr, *subview, x, y, view.frame.size.height);
}

// A panel backed by a GTK window of its own. Its signal handlers receive this object as their data
// pointer, and the destructor stops the timer and destroys the window.
class GtkPanel : public appkit::NSPanel {
public:
    GtkPanel(appkit::NSRect contentRect, appkit::NSWindowStyleMask styleMask, appkit::NSBackingStoreType backing, bool defer)
        : NSPanel(contentRect, styleMask, backing, defer) {
        // A popup window is override-redirect: no decoration, above the others, never focused.
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        // Holds a reference of its own, so the object lives until the destructor's unref even
        // after gtk_widget_destroy.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), "Quorvel");
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkScreen* screen = gtk_widget_get_screen(window_);
        // An RGBA visual helps only with a compositor. Otherwise the default visual stays and draw
        // paints an opaque background.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen))
            gtk_widget_set_visual(window_, rgba);
        gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(contentRect.size.width),
                                    static_cast<gint>(contentRect.size.height));
        // The default size and the size request are both the content size, so the window keeps the
        // panel's size.
        gtk_widget_set_size_request(window_, static_cast<gint>(contentRect.size.width), static_cast<gint>(contentRect.size.height));
        g_signal_connect(window_, "draw", G_CALLBACK(draw), this);
        g_signal_connect(window_, "realize", G_CALLBACK(realized), this);
        // The window is reshaped on each size allocation, so the mask follows contentRect.
        g_signal_connect(window_, "size-allocate", G_CALLBACK(shape), this);
    }

    ~GtkPanel() override {
        // The timer is removed before the window goes, so it never queues a draw on a destroyed
        // widget.
        stopRedraw();
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    void setFrameOrigin(appkit::NSPoint origin) override {
        NSPanel::setFrameOrigin(origin);
        // A hidden panel only records the new origin; orderFrontRegardless places it when it is
        // shown.
        if (isVisible()) place();
    }

    void orderFrontRegardless() override {
        NSPanel::orderFrontRegardless();
        // The panel is placed before it is shown, so it maps where it belongs. The raise comes
        // after show because the native window exists only once the widget is realized.
        place();
        gtk_widget_show(window_);
        if (GdkWindow* native = gtk_widget_get_window(window_)) gdk_window_raise(native);
        // startRedraw ignores a second call, so showing an already visible panel does not add a
        // second timer.
        startRedraw();
    }

    void orderOut() override {
        NSPanel::orderOut();
        stopRedraw();
        gtk_widget_hide(window_);
    }

private:
    // On the primary monitor as it is now; the platform counts y from the bottom of the screen.
    void place() {
        const GdkRectangle monitor = primaryMonitorGeometry();
        const int x = monitor.x + static_cast<int>(std::lround(contentRect.origin.x));
        // y is counted from the bottom of the screen. A 100-high panel at y 50 on a 1080-high
        // monitor at 0 gets its top at 1080 - (50 + 100) = 930.
        const int y = monitor.y + monitor.height - static_cast<int>(std::lround(contentRect.origin.y + contentRect.size.height));
        gtk_window_move(GTK_WINDOW(window_), x, y);
        // A window shown before keeps its old place when mapped again unless its X window moves too.
        if (GdkWindow* native = gtk_widget_get_window(window_)) gdk_window_move(native, x, y);
    }

    static void realized(GtkWidget* widget, gpointer) {
        // Clicks fall through to whatever lies below.
        cairo_region_t* nothing = cairo_region_create();
        // An empty input region makes the window take no pointer input.
        gtk_widget_input_shape_combine_region(widget, nothing);
        cairo_region_destroy(nothing);
    }

    // Without a compositor nothing is translucent: the window itself takes the content's rounded shape.
    static void shape(GtkWidget* widget, GdkRectangle*, gpointer data) {
        auto* self = static_cast<GtkPanel*>(data);
        // With a compositor, or without a layer to give a radius, any earlier shape is removed and
        // the full rectangle shows.
        if (gdk_screen_is_composited(gtk_widget_get_screen(widget)) || !self->contentView || !self->contentView->layer) {
            gtk_widget_shape_combine_region(widget, nullptr);
            return;
        }
        const int width = static_cast<int>(self->contentRect.size.width), height = static_cast<int>(self->contentRect.size.height);
        // A one-bit mask: the pixels the rounded fill covers become the window's shape region.
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
        cairo_t* cr = cairo_create(mask);
        roundedRectangle(cr, 0, 0, width, height, self->contentView->layer->cornerRadius);
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
        gtk_widget_shape_combine_region(widget, region);
        cairo_region_destroy(region);
        cairo_surface_destroy(mask);
    }

    static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<GtkPanel*>(data);
        const bool translucent = gdk_screen_is_composited(gtk_widget_get_screen(widget));
        // SOURCE replaces the old pixels instead of blending onto them, so every frame starts from
        // a cleared background. OVER is set back afterwards so the content blends normally.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        // The background is cleared to transparent only when the screen is composited and the
        // panel is not opaque. In every other case it is filled dark grey.
        if (translucent && !self->isOpaque)
            cairo_set_source_rgba(cr, 0, 0, 0, 0);
        else
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);  // without a compositor the corners cannot be clear
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        if (self->contentView) {
            // Clips to the rounded bounds only when the layer asks for masking, so the content's
            // corners are cut to match.
            if (self->contentView->layer && self->contentView->layer->masksToBounds) {
                roundedRectangle(cr, 0, 0, self->contentRect.size.width, self->contentRect.size.height,
                                 self->contentView->layer->cornerRadius);
                cairo_clip(cr);
            }
            drawView(cr, *self->contentView, 0, 0, self->contentRect.size.height);
        }
        // Returning TRUE stops further handlers from drawing over the panel.
        return TRUE;
    }

    void startRedraw() {
        if (redraw_) return;
        // 1000 / 30 is an integer division, so redraws run every 33 ms, a little over thirty a
        // second. They follow the timer, not changes in the content.
        redraw_ = g_timeout_add(
            1000 / 30,
            [](gpointer data) -> gboolean {
                gtk_widget_queue_draw(static_cast<GtkPanel*>(data)->window_);
                // The source keeps running until stopRedraw removes it.
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    void stopRedraw() {
        if (redraw_) g_source_remove(redraw_);
        // Resetting the id lets a later startRedraw add a fresh timer.
        redraw_ = 0;
    }

    GtkWidget* window_ = nullptr;
    guint redraw_ = 0;
};

}  // namespace

std::optional<appkit::NSScreen> GtkWindowServer::mainScreen() const {
    const GdkRectangle geometry = primaryMonitorGeometry();
    // An empty rectangle, meaning no display or monitor, gives no screen. The screen's frame
    // starts at zero because panels are placed relative to the primary monitor.
    if (geometry.width <= 0 || geometry.height <= 0) return std::nullopt;
    return appkit::NSScreen{appkit::NSRect(0, 0, geometry.width, geometry.height)};
}

std::shared_ptr<appkit::NSPanel> GtkWindowServer::makePanel(appkit::NSRect contentRect, appkit::NSWindowStyleMask styleMask,
                                                            appkit::NSBackingStoreType backing, bool defer) {
    return std::make_shared<GtkPanel>(contentRect, styleMask, backing, defer);
}

}  // namespace desktop

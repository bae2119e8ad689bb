/*
 * Finds cut and overlapping texts by painting widgets into a device that records instead of
 * drawing. The visible widgets are listed in paint order, and each is rendered without its
 * children, giving its texts and opaque shapes in its own coordinates. Both are then carried up
 * through the parents to the root, moved, scaled and cut on the way, and each cut that is not by
 * design is noted on the text. The overlap check comes last, because it needs every text and shape
 * in root coordinates along with its place in the paint order.
 */
#include "tests/support/text_fit.h"

#include <QAbstractScrollArea>
#include <QGraphicsEffect>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QScrollBar>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextItem>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/kit/surfaces/fit_box.h"

namespace testing_support {
namespace {

// Paints nothing; keeps each text item with its box in device pixels and the painter's clip, and
// the boxes of the shapes it fills with a mostly opaque brush (they hide what was painted before).
class RecordingEngine : public QPaintEngine {
 public:
  struct Item {
    QString text;
    QFont font;
    QRectF box;
    std::optional<QRectF> clip;
  };

  // Claiming all features keeps QPainter from emulating any of them, so shapes and texts arrive in
  // the painter's own coordinates and the transform is applied here.
  RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

  // QPainter stays inactive if this returns false, and nothing would be recorded.
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  // Pixmaps are left out, so an image never counts as covering a text.
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
    QPolygonF polygon;
    for (int i = 0; i < count; ++i) polygon << points[i];
    // The bounding box stands for the shape, so a triangle counts as its whole rectangle.
    // Rectangles and ellipses arrive here or in drawPath through the base class.
    filled(polygon.boundingRect());
  }
  void drawPath(const QPainterPath& path) override { filled(path.boundingRect()); }
  Type type() const override { return QPaintEngine::User; }

  void drawTextItem(const QPointF& p, const QTextItem& ti) override {
    QPainter* painter = this->painter();
    if (!painter) return;
    const QTransform t = painter->deviceTransform();
    Item item;
    item.text = ti.text();
    item.font = ti.font();
    // Across: the advance (what eliding measures); up and down: the ink, so accents above the
    // ascent count and an empty descent below digits does not.
    const QRectF ink = QFontMetricsF(ti.font()).tightBoundingRect(ti.text());
    // p lies on the baseline and ink.top() is usually negative: with the baseline at 20, an ink
    // top of -9 and a height of 12, the box runs from 11 to 23.
    item.box = t.mapRect(QRectF(p.x(), p.y() + ink.top(), ti.width(), ink.height()));
    if (painter->hasClipping()) item.clip = t.mapRect(painter->clipBoundingRect());
    if (!item.text.trimmed().isEmpty()) items.push_back(item);
  }

  QList<Item> items;
  QList<QRectF> fills;

 private:
  void filled(const QRectF& box) {
    QPainter* painter = this->painter();
    if (!painter) return;
    const QBrush& brush = painter->brush();
    // Only a solid brush is judged by its alpha. Gradients and patterns count as covering whatever
    // their colours.
    if (brush.style() == Qt::NoBrush || (brush.style() == Qt::SolidPattern && brush.color().alphaF() < 0.5)) return;
    if (painter->opacity() < 0.5) return;
    QRectF shown = painter->deviceTransform().mapRect(box);
    if (painter->hasClipping()) shown &= painter->deviceTransform().mapRect(painter->clipBoundingRect());
    if (!shown.isEmpty()) fills << shown;
  }
};

class RecordingDevice : public QPaintDevice {
 public:
  explicit RecordingDevice(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  // Mutable because Qt asks for the engine through a const method, while painting adds to its
  // lists.
  mutable RecordingEngine engine;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      // 25.4 mm to 96 pixels in whole numbers, in step with the 96 dpi below: 960 pixels give 254
      // mm.
      case PdmWidthMM: return size_.width() * 254 / 960;
      case PdmHeightMM: return size_.height() * 254 / 960;
      case PdmNumColors: return 1 << 24;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      // One device pixel per unit, so the recorded boxes can be compared directly with the
      // widget's rect.
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  QSize size_;
};

// Pixels a box may pass an edge before it counts as cut, which absorbs rounding: in a box 100
// wide, a text ending at 101 passes and one ending at 101.5 does not.
constexpr qreal kSlack = 1.0;

bool inside(const QRectF& inner, const QRectF& outer) {
  return inner.left() >= outer.left() - kSlack && inner.top() >= outer.top() - kSlack &&
         inner.right() <= outer.right() + kSlack && inner.bottom() <= outer.bottom() + kSlack;
}

// Widgets that show a window onto content larger than themselves.
bool isViewport(const QWidget* w) {
  auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
  return area && area->viewport() == w;
}
bool scrollsOwnText(const QWidget* w) { return isViewport(w) || qobject_cast<const QLineEdit*>(w); }

QString nameOf(const QWidget* w) {
  QString n = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) n += QLatin1Char('#') + w->objectName();
  return n;
}

QString rectText(const QRectF& r) {
  return QStringLiteral("%1,%2 %3x%4")
      .arg(std::lround(r.x()))
      .arg(std::lround(r.y()))
      .arg(std::lround(r.width()))
      .arg(std::lround(r.height()));
}

// Hidden on purpose: a faded-out subtree draws nothing.
bool fadedOut(const QWidget* w, const QWidget* root) {
  // Opacity acts on the whole subtree, so every ancestor up to and including the root is asked.
  for (const QWidget* x = w; x; x = x->parentWidget()) {
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(x->graphicsEffect()))
      if (fade->isEnabled() && fade->opacity() <= 0.01) return true;
    if (x == root) break;
  }
  return false;
}

struct Painted {
  QList<RecordingEngine::Item> items;
  QList<QRectF> fills;
};

Painted paintAlone(QWidget* w) {
  // A widget without size still gets a device of one pixel, because a painter cannot work on an
  // empty one.
  RecordingDevice device(w->size().expandedTo(QSize(1, 1)));
  QGraphicsEffect* effect = w->graphicsEffect();
  const bool wasEnabled = effect && effect->isEnabled();
  // An active effect may draw the widget as a pixmap, and its texts would then never reach the
  // engine as texts. It goes back on below, so the view is left as it was.
  if (wasEnabled) effect->setEnabled(false);
  {
    // The block ends the painter before the effect is switched back on and the lists are read.
    QPainter painter(&device);
    // Empty render flags leave the children out, so each text is recorded for the widget that
    // paints it and not again for its parents.
    w->render(&painter, QPoint(), QRegion(w->rect()), QWidget::RenderFlags());
  }
  if (wasEnabled) effect->setEnabled(true);
  return {device.engine.items, device.engine.fills};
}

// The widgets under root as Qt paints them: a parent before its children, siblings from the
// bottom of the stack up.
void paintOrder(QWidget* w, QWidget* root, QList<QWidget*>& out) {
  out << w;
  // Qt keeps children() in stacking order, and raise() and lower() move a widget within it.
  for (QObject* o : w->children()) {
    auto* c = qobject_cast<QWidget*>(o);
    // A child skipped here takes its whole subtree with it. Child windows are left out because
    // they paint on a surface of their own.
    if (!c || c->isWindow() || !c->isVisibleTo(root) || c->width() <= 0 || c->height() <= 0) continue;
    if (fadedOut(c, root)) continue;
    paintOrder(c, root, out);
  }
}

// A rectangle of w in root's coordinates, scaled where a fit box scales, cut by scroll viewports.
QRectF toRoot(QWidget* w, QRectF r, QWidget* root) {
  for (QWidget* cur = w; cur != root && cur->parentWidget() && !r.isEmpty(); cur = cur->parentWidget()) {
    QWidget* parent = cur->parentWidget();
    // The move comes first, because the anchor below is in the parent's coordinates.
    r.translate(cur->pos());
    auto* fit = qobject_cast<app::ui::QelFitBox*>(parent);
    if (fit && fit->child() == cur && fit->scale() < 1) {
      const qreal s = fit->scale();
      // The point that stays in place while scaling: half way down, at the child's left edge, or
      // its right edge when the child starts left of the parent. A child at 0,0 of 200x40 scaled
      // by 0.5 has its anchor at 0,20, and its part 100,10 50x20 shows at 50,15 25x10.
      const QPointF anchor(cur->x() + (cur->x() < 0 ? cur->width() : 0), cur->y() + cur->height() / 2.0);
      r = QRectF(anchor + (r.topLeft() - anchor) * s, r.size() * s);
    }
    r &= QRectF(parent->rect());
  }
  return r;
}

}  // namespace

namespace {

struct Fill {
  // The index of the painting widget in paint order, comparable with DrawnText::order.
  qsizetype order;
  QRectF inRoot;
};
struct Scan {
  QList<DrawnText> texts;
  QList<Fill> fills;
};

Scan scan(QWidget* root) {
  Scan result;
  QList<DrawnText>& out = result.texts;
  if (!root) return result;
  QList<QWidget*> widgets;
  paintOrder(root, root, widgets);
  // The index is the order stored with texts and shapes, and hiddenBetween relies on it: a higher
  // one is painted later.
  for (qsizetype order = 0; order < widgets.size(); ++order) {
    QWidget* w = widgets[order];
    const Painted painted = paintAlone(w);
    for (const QRectF& fill : painted.fills) {
      const QRectF shown = toRoot(w, fill, root);
      if (!shown.isEmpty()) result.fills.push_back({order, shown});
    }
    for (const RecordingEngine::Item& item : painted.items) {
      DrawnText d;
      d.widget = w;
      d.order = order;
      d.text = item.text;
      d.font = item.font;
      d.local = item.box;
      QRectF shown = item.box;
      if (scrollsOwnText(w)) {
        // A line edit or viewport is trimmed without noting a cut, since text running past its
        // edge is how it works.
        shown &= QRectF(w->rect());
        if (item.clip) shown &= *item.clip;
      } else {
        if (!inside(item.box, QRectF(w->rect())))
          d.cuts << QStringLiteral("its box %1 (text at %2)").arg(rectText(QRectF(w->rect())), rectText(item.box));
        else if (item.clip && !inside(item.box, *item.clip))
          d.cuts << QStringLiteral("its clip %1 (text at %2)").arg(rectText(*item.clip), rectText(item.box));
        // Trimmed only after the cut is noted, so the parents are not blamed again for a part
        // already lost here.
        shown &= QRectF(w->rect());
      }
      // Up the parents to the root: each cuts what passes its edges.
      for (QWidget* cur = w; cur != root && cur->parentWidget() && !shown.isEmpty(); cur = cur->parentWidget()) {
        QWidget* parent = cur->parentWidget();
        shown.translate(cur->pos());
        auto* fit = qobject_cast<app::ui::QelFitBox*>(parent);
        if (fit && fit->child() == cur && fit->scale() < 1) {
          const qreal s = fit->scale();
          const QPointF anchor(cur->x() + (cur->x() < 0 ? cur->width() : 0), cur->y() + cur->height() / 2.0);
          shown = QRectF(anchor + (shown.topLeft() - anchor) * s, shown.size() * s);
        }
        const QRectF box(parent->rect());
        // A scroll area cuts its content by design in the directions it scrolls.
        if (isViewport(parent)) {
          // The cast holds because isViewport has just found that this parent is a scroll area.
          auto* area = static_cast<QAbstractScrollArea*>(parent->parentWidget());
          // Text past the sides is by design only if the area can really scroll across: the bar is
          // not switched off and has a range. Cuts at the top and bottom are not reported here.
          const bool across = area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff &&
                              area->horizontalScrollBar()->maximum() > 0;
          if (!across && (shown.left() < box.left() - kSlack || shown.right() > box.right() + kSlack))
            d.cuts << QStringLiteral("the scroll area %1 across %2 (text at %3)").arg(nameOf(area), rectText(box), rectText(shown));
          shown &= box;
          // The loop still steps up to the viewport's own parent. Only the plain check below is
          // skipped, which would report scrolled content as cut.
          continue;
        }
        if (!inside(shown, box))
          d.cuts << QStringLiteral("parent %1 %2 (text at %3)").arg(nameOf(parent), rectText(box), rectText(shown));
        shown &= box;
      }
      d.inRoot = shown;
      // A text scrolled fully out of sight is dropped. One cut away entirely by a fault is kept so
      // it gets reported, and its empty inRoot cannot overlap anything.
      if (!shown.isEmpty() || !d.cuts.isEmpty()) out << d;
    }
  }
  return result;
}

// Some shape painted after the earlier text and no later than the other covers where they meet.
bool hiddenBetween(const Scan& s, qsizetype earlier, qsizetype later, const QRectF& where) {
  // Shapes of the earlier text's own widget do not count, while those of the later one do, such as
  // its background. For texts at 3 and 7, shapes from 4 to 7 are asked. One shape must cover the
  // whole meeting place, as partial covers are not added up.
  for (const Fill& f : s.fills)
    if (f.order > earlier && f.order <= later && f.inRoot.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(where))
      return true;
  return false;
}

}  // namespace

QList<DrawnText> drawnTexts(QWidget* root) { return scan(root).texts; }

QStringList textFaults(QWidget* root) {
  QStringList faults;
  const Scan found = scan(root);
  const QList<DrawnText>& texts = found.texts;
  for (const DrawnText& d : texts)
    for (const QString& cut : d.cuts)
      faults << QStringLiteral("%1 \"%2\" cut by %3").arg(nameOf(d.widget), d.text.left(60), cut);
  // Starting j after i compares each pair once.
  for (qsizetype i = 0; i < texts.size(); ++i)
    for (qsizetype j = i + 1; j < texts.size(); ++j) {
      const DrawnText& a = texts[i];
      const DrawnText& b = texts[j];
      // Texts of one widget are not compared, so lines it draws close together raise no fault.
      if (a.widget == b.widget) continue;
      const QRectF both = a.inRoot & b.inRoot;
      // Small contacts are let through: a meeting place 5 wide and 2 high passes, and one 5 wide
      // and 3 high is a fault unless covered.
      if (both.width() > 1 && both.height() > 2 &&
          !hiddenBetween(found, std::min(a.order, b.order), std::max(a.order, b.order), both))
        faults << QStringLiteral("%1 \"%2\" at %3 overlaps %4 \"%5\" at %6")
                      .arg(nameOf(a.widget), a.text.left(60), rectText(a.inRoot), nameOf(b.widget), b.text.left(60),
                           rectText(b.inRoot));
    }
  return faults;
}

QString drawnTextOf(QWidget* root) {
  QStringList all;
  // The lines follow paint order, not the position on screen, and include texts that are cut.
  for (const DrawnText& d : drawnTexts(root)) all << d.text;
  return all.join(QLatin1Char('\n'));
}

void expectTextsFit(QWidget* root, const QString& what) {
  const QStringList faults = textFaults(root);
  EXPECT_TRUE(faults.isEmpty()) << what.toStdString() << ":\n  " << faults.join(QStringLiteral("\n  ")).toStdString();
}

}  // namespace testing_support

#include "tests/support/text_fit.h"

#include <QAbstractScrollArea>
#include <QGraphicsEffect>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QScrollBar>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/kit/surfaces/fit_box.h"

namespace testing_support {
namespace {

// Paints nothing; keeps each text item with its box in device pixels and the painter's clip.
class RecordingEngine : public QPaintEngine {
 public:
  struct Item {
    QString text;
    QFont font;
    QRectF box;
    std::optional<QRectF> clip;
  };

  RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPath(const QPainterPath&) override {}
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
    item.box = t.mapRect(QRectF(p.x(), p.y() + ink.top(), ti.width(), ink.height()));
    if (painter->hasClipping()) item.clip = t.mapRect(painter->clipBoundingRect());
    if (!item.text.trimmed().isEmpty()) items.push_back(item);
  }

  QList<Item> items;
};

class RecordingDevice : public QPaintDevice {
 public:
  explicit RecordingDevice(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable RecordingEngine engine;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmWidthMM: return size_.width() * 254 / 960;
      case PdmHeightMM: return size_.height() * 254 / 960;
      case PdmNumColors: return 1 << 24;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  QSize size_;
};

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
  for (const QWidget* x = w; x; x = x->parentWidget()) {
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(x->graphicsEffect()))
      if (fade->isEnabled() && fade->opacity() <= 0.01) return true;
    if (x == root) break;
  }
  return false;
}

QList<RecordingEngine::Item> paintAlone(QWidget* w) {
  RecordingDevice device(w->size().expandedTo(QSize(1, 1)));
  QGraphicsEffect* effect = w->graphicsEffect();
  const bool wasEnabled = effect && effect->isEnabled();
  if (wasEnabled) effect->setEnabled(false);
  {
    QPainter painter(&device);
    w->render(&painter, QPoint(), QRegion(w->rect()), QWidget::RenderFlags());
  }
  if (wasEnabled) effect->setEnabled(true);
  return device.engine.items;
}

}  // namespace

QList<DrawnText> drawnTexts(QWidget* root) {
  QList<DrawnText> out;
  if (!root) return out;
  QList<QWidget*> widgets{root};
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || w->width() <= 0 || w->height() <= 0) continue;
    // Windows of their own (popups, tooltips) are checked on their own.
    bool ownWindow = false;
    for (QWidget* x = w; x && x != root; x = x->parentWidget()) ownWindow = ownWindow || x->isWindow();
    if (ownWindow || fadedOut(w, root)) continue;
    widgets << w;
  }
  for (QWidget* w : widgets) {
    for (const RecordingEngine::Item& item : paintAlone(w)) {
      DrawnText d;
      d.widget = w;
      d.text = item.text;
      d.font = item.font;
      d.local = item.box;
      QRectF shown = item.box;
      if (scrollsOwnText(w)) {
        shown &= QRectF(w->rect());
        if (item.clip) shown &= *item.clip;
      } else {
        if (!inside(item.box, QRectF(w->rect())))
          d.cuts << QStringLiteral("its box %1 (text at %2)").arg(rectText(QRectF(w->rect())), rectText(item.box));
        else if (item.clip && !inside(item.box, *item.clip))
          d.cuts << QStringLiteral("its clip %1 (text at %2)").arg(rectText(*item.clip), rectText(item.box));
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
          auto* area = static_cast<QAbstractScrollArea*>(parent->parentWidget());
          const bool across = area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff &&
                              area->horizontalScrollBar()->maximum() > 0;
          if (!across && (shown.left() < box.left() - kSlack || shown.right() > box.right() + kSlack))
            d.cuts << QStringLiteral("the scroll area %1 across %2 (text at %3)").arg(nameOf(area), rectText(box), rectText(shown));
          shown &= box;
          continue;
        }
        if (!inside(shown, box))
          d.cuts << QStringLiteral("parent %1 %2 (text at %3)").arg(nameOf(parent), rectText(box), rectText(shown));
        shown &= box;
      }
      d.inRoot = shown;
      if (!shown.isEmpty() || !d.cuts.isEmpty()) out << d;
    }
  }
  return out;
}

QStringList textFaults(QWidget* root) {
  QStringList faults;
  const QList<DrawnText> texts = drawnTexts(root);
  for (const DrawnText& d : texts)
    for (const QString& cut : d.cuts)
      faults << QStringLiteral("%1 \"%2\" cut by %3").arg(nameOf(d.widget), d.text.left(60), cut);
  for (qsizetype i = 0; i < texts.size(); ++i)
    for (qsizetype j = i + 1; j < texts.size(); ++j) {
      const DrawnText& a = texts[i];
      const DrawnText& b = texts[j];
      if (a.widget == b.widget) continue;
      const QRectF both = a.inRoot & b.inRoot;
      if (both.width() > 1 && both.height() > 2)
        faults << QStringLiteral("%1 \"%2\" at %3 overlaps %4 \"%5\" at %6")
                      .arg(nameOf(a.widget), a.text.left(60), rectText(a.inRoot), nameOf(b.widget), b.text.left(60),
                           rectText(b.inRoot));
    }
  return faults;
}

QString drawnTextOf(QWidget* root) {
  QStringList all;
  for (const DrawnText& d : drawnTexts(root)) all << d.text;
  return all.join(QLatin1Char('\n'));
}

void expectTextsFit(QWidget* root, const QString& what) {
  const QStringList faults = textFaults(root);
  EXPECT_TRUE(faults.isEmpty()) << what.toStdString() << ":\n  " << faults.join(QStringLiteral("\n  ")).toStdString();
}

}  // namespace testing_support

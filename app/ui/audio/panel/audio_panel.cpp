/*
 * Shows the audio settings held by the controller and sends the user's edits back to it. Each
 * change signal triggers a rebuild, which asks for the rows again in display order, each under a
 * key made of its name and the texts it was built with. A row with an unchanged key keeps its
 * widget, so a maker lambda runs only for a new key, and whatever can change under the same key is
 * set after the lookup. The device mic and device output are the exception: they live in the
 * panel's own fields, and their handlers call rebuild() themselves.
 */
#include "app/ui/audio/panel/audio_panel.h"

#include <cmath>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/ui/audio/panel/audio_panel_rows.h"
#include "app/ui/kit/controls/keyed_rows.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kEqGlyph = 0xE236;
constexpr char32_t kWarnGlyph = 0xF02A0;

// Each caller fills one field and leaves the others without a value, so choosing 48 kHz sends a
// sample rate but neither a bit depth nor a channel count.
AudioFormatChange formatChange(std::optional<int> sampleRate, std::optional<int> bits, std::optional<int> channels) {
  AudioFormatChange change;
  change.sampleRate = sampleRate;
  change.bits = bits;
  change.channels = channels;
  return change;
}

// Builds a row key. Since the translated texts are part of it, switching the language changes the
// key and the row is made again with the new texts.
QString join(const QStringList& parts) { return parts.join(KeyedPanel::kSep); }

// std::lround has no defined result for NaN or infinity, so those show as 0%; 49.6 shows as 50%.
QString percentText(double v) { return QString::number(std::isfinite(v) ? std::lround(v) : 0) + QStringLiteral("%"); }

// A labelled segmented choice kept while its label, options and tip stay; its selection and
// action follow on every pass.
LabeledRow* segmentedRow(KeyedRows& rows, const QString& key, const QString& label, const QStringList& options,
                         int selected, std::function<void(int)> onChanged, const QString& info = {}) {
  // The selected index is left out of the key on purpose: going from 16-bit to 24-bit moves the
  // selection of the existing toggle instead of replacing the widget the user is clicking.
  auto* row = rows.row<LabeledRow>(join(QStringList{key, label, info} + options), [&] {
    auto* toggle = new SegmentedToggle(options, selected, {});
    toggle->setObjectName(key);
    toggle->setAccessibleName(label);
    auto* r = new LabeledRow(label, toggle, info);
    r->setObjectName(QStringLiteral("row:") + key);
    return r;
  });
  // The row hands out its control as a general widget, so it is cast back. Doing this outside the
  // maker gives new and kept toggles the same treatment; the maker itself installs an empty
  // handler.
  if (auto* toggle = qobject_cast<SegmentedToggle*>(row->control())) {
    toggle->setSelected(selected);
    toggle->setOnChanged(std::move(onChanged));
  }
  return row;
}

// A labelled line of text at the right.
LabeledRow* textRow(KeyedRows& rows, const QString& key, const QString& label, const QString& text,
                    const QString& info = {}) {
  // Here the displayed text is part of the key, so a changed text yields a new row and nothing has
  // to be updated after the lookup.
  return rows.row<LabeledRow>(join({key, label, text, info}), [&] {
    auto* value = new QelElidedText(text, app::QelType::body(13).font(), app::QelColors::textBody());
    value->setObjectName(key);
    auto* r = new LabeledRow(label, value, info);
    r->setObjectName(QStringLiteral("row:") + key);
    return r;
  });
}

}  // namespace

AudioPanel::AudioPanel(DashboardController& controller, QWidget* parent)
    : KeyedPanel(parent), controller_(controller) {
  setObjectName(QStringLiteral("audio-panel"));
  connect(&controller_, &DashboardController::changed, this, &AudioPanel::rebuild);
  // The signal reports later changes only, so the first set of rows is built here. It has to wait
  // for this constructor's body, because controller_ is not yet bound while the KeyedPanel base is
  // being constructed.
  rebuild();
}

// QObject would cut the connection too, but only in its own destructor, after this class's members
// are gone. Cutting it first means that a change signalled during teardown cannot reach rebuild().
AudioPanel::~AudioPanel() { disconnect(&controller_, nullptr, this, nullptr); }

void AudioPanel::fill() {
  levelRows();
  rows_->spacing(8);
  advancedRows();
}

// Emits the rows that stay in view outside the advanced section: mic gain, Windows mic level,
// output volume and noise suppression. The three sliders follow one pattern: fixed options go in
// through the maker, then handler and current value are set on every pass.
void AudioPanel::levelRows() {
  KeyedRows& rows = *rows_;
  const QString levelTitle = app::tr(QStringLiteral("Mức"), QStringLiteral("Level"));
  rows.row<GroupLabel>(join({QStringLiteral("level-label"), levelTitle}), [&] { return new GroupLabel(levelTitle); });

  const QString gainInfo =
      app::tr(QStringLiteral("Nhân vào mic ngay khi PC nhận (nghe đổi tức thì); thanh \"Gain mic\" trên app Android "
                             "hiện cùng giá trị."),
              QStringLiteral("Applied to the mic as soon as the PC receives it; the \"Gain mic\" slider in the "
                             "Android app shows the same value."));
  // The tip is in the key because the maker bakes it into the slider. The gain is not, or each
  // step of a drag would change the key and replace the slider under the pointer.
  auto* gain = rows.row<QelStepperSlider>(join({QStringLiteral("audio-mic-gain"), gainInfo}), [&] {
    QelStepperSlider::Options o;
    o.accent = app::QelColors::accent();
    o.format = gainDbText;
    o.label = QStringLiteral("Gain mic");
    o.min = -30;
    o.max = 30;
    o.step = 1;
    o.defaultValue = 0;
    o.value = controller_.micGainDb();
    o.info = gainInfo;
    auto* s = new QelStepperSlider(std::move(o));
    s->setObjectName(QStringLiteral("audio-mic-gain"));
    return s;
  });
  gain->setOnChanged([this](double v) { controller_.setMicGainDb(v); });
  // A kept slider still has the value of an earlier pass, and o.value counts only when the widget
  // is made; this line carries a gain changed elsewhere, such as in the Android app, to the
  // slider.
  gain->setValue(controller_.micGainDb());

  // No value means that there is no level to adjust at the moment. The row then stays in place,
  // disabled, with a tip that says how to make it available.
  const std::optional<int> inVolume = controller_.micInVolume();
  const QString micLabel = app::tr(QStringLiteral("Mic Windows"), QStringLiteral("Windows mic"));
  const QString micInfo =
      inVolume ? app::tr(QStringLiteral("Đồng bộ 2 chiều với Input volume của \"QEL Virtual Audio Mic\" trong Cài đặt "
                                        "âm thanh Windows — mức Discord/Teams thu được."),
                         QStringLiteral("Two-way sync with the Input volume of \"QEL Virtual Audio Mic\" in Windows "
                                        "sound settings — the level Discord/Teams receive."))
               : app::tr(QStringLiteral("Bật mic từ thiết bị để chỉnh (thiết bị QEL Mic chỉ hiện trong Windows lúc có "
                                        "phiên mic)."),
                         QStringLiteral("Turn on the mic from a device to adjust (the QEL Mic device only appears in "
                                        "Windows during a mic session)."));
  // The trailing 1 or 0 records whether the volume is known, since the formatter captures that
  // fact when the slider is made. When the volume goes from no value to 70, the key changes and a
  // new slider shows "70%"; a kept one would go on showing the dash.
  auto* mic =
      rows.row<QelStepperSlider>(join({QStringLiteral("audio-mic-in"), micLabel, micInfo, inVolume ? "1" : "0"}), [&] {
        QelStepperSlider::Options o;
        o.accent = app::QelColors::accent();
        const bool known = inVolume.has_value();
        o.format = [known](double v) { return known ? percentText(v) : QString(QChar(0x2014)); };
        o.label = micLabel;
        o.min = 0;
        o.max = 100;
        o.step = 1;
        o.defaultValue = 100;
        o.value = inVolume.value_or(0);
        o.enabled = known;
        o.info = micInfo;
        auto* s = new QelStepperSlider(std::move(o));
        s->setObjectName(QStringLiteral("audio-mic-in"));
        return s;
      });
  mic->setOnChanged([this](double v) { controller_.setMicInVolume(v); });
  mic->setEnabled(inVolume.has_value());
  // The 0 is only a position for the handle while the volume is unknown; the formatter shows a
  // dash instead of "0%".
  mic->setValue(inVolume.value_or(0));

  const QString outLabel = app::tr(QStringLiteral("Âm lượng ra"), QStringLiteral("Output"));
  const QString outInfo = app::tr(
      QStringLiteral("Đồng bộ 2 chiều với âm lượng media của máy tính bảng (bấm nút volume trên máy thì thanh này cũng "
                     "nhảy). Máy chia nấc nên giá trị làm tròn về nấc gần nhất."),
      QStringLiteral("Two-way sync with the tablet media volume (pressing the device volume keys moves this slider). "
                     "Values snap to the device steps."));
  auto* out = rows.row<QelStepperSlider>(join({QStringLiteral("audio-out"), outLabel, outInfo}), [&] {
    QelStepperSlider::Options o;
    o.accent = app::QelColors::accent();
    o.format = percentText;
    o.label = outLabel;
    o.min = 0;
    o.max = 100;
    o.step = 2;
    o.defaultValue = 70;
    o.value = controller_.androidVolume();
    o.info = outInfo;
    o.showReset = false;
    auto* s = new QelStepperSlider(std::move(o));
    s->setObjectName(QStringLiteral("audio-out"));
    return s;
  });
  out->setOnChanged([this](double v) { controller_.setAndroidVolume(v); });
  // Shows what the controller holds, not what was dragged, so a volume rounded to one of the
  // tablet's steps or changed with its keys appears here.
  out->setValue(controller_.androidVolume());

  rows.spacing(10);
  const QString processing = app::tr(QStringLiteral("Xử lý"), QStringLiteral("Processing"));
  rows.row<GroupLabel>(join({QStringLiteral("processing-label"), processing}),
                       [&] { return new GroupLabel(processing); });
  // State and handler are both passed in the call itself, so unlike the sliders this row needs no
  // update afterwards.
  switchRow(
      rows, QStringLiteral("audio-ns"), app::tr(QStringLiteral("Lọc ồn"), QStringLiteral("Noise suppression")),
      controller_.micNoiseSuppression(), [this](bool on) { controller_.setMicNoiseSuppression(on); },
      app::tr(QStringLiteral("RNNoise, chạy trên PC — lọc tiếng ồn nền của mic."),
              QStringLiteral("RNNoise on the PC — removes background noise from the mic.")));
}

// Fills the collapsible section, whose rows sit in a KeyedRows of their own, nested in the
// panel's. The outer set therefore tracks the section as a single row, and this method must run
// the inner set's begin() and end() itself.
void AudioPanel::advancedRows() {
  const QString title = app::tr(QStringLiteral("Cài đặt nâng cao"), QStringLiteral("Advanced settings"));
  auto* section = rows_->row<QelAdvancedSection>(join({QStringLiteral("advanced"), title}), [&] {
    auto* inner = new KeyedRows;
    advanced_ = inner;
    auto* s = new QelAdvancedSection(title, inner, app::QelColors::accent(), QStringLiteral("audio"));
    s->setObjectName(QStringLiteral("audio-advanced"));
    return s;
  });
  // The maker assigns advanced_ only when it runs. Reading it back from the section on every pass
  // makes it follow the section now in place, including a new one made after the title changed
  // language. Without a KeyedRows child there is nothing to fill.
  advanced_ = qobject_cast<KeyedRows*>(section->child());
  if (!advanced_) return;
  KeyedRows& rows = *advanced_;
  // Opens the pass that end() closes at the bottom. No return lies between the two; keep it so
  // when adding rows, or the pass would be left open.
  rows.begin();

  // PC source.
  const QString pcSource = app::tr(QStringLiteral("Nguồn trên PC"), QStringLiteral("PC source"));
  rows.row<GroupLabel>(join({QStringLiteral("pc-label"), pcSource}), [&] { return new GroupLabel(pcSource); });
  const QString sourceLabel = app::tr(QStringLiteral("Nguồn"), QStringLiteral("Source"));
  // With the virtual speaker present there is nothing to choose, so the source is plain text.
  // Otherwise the user gets a device picker, followed by a warning that the driver is absent.
  if (controller_.qelSpeakerAvailable()) {
    textRow(rows, QStringLiteral("audio-source-virtual"), sourceLabel,
            app::tr(QStringLiteral("Loa ảo QEL"), QStringLiteral("QEL virtual speaker")),
            app::tr(QStringLiteral("Bật stream: Windows tự chuyển thiết bị phát sang loa ảo và trả lại thiết bị cũ khi "
                                   "tắt. Muốn chỉ gửi tiếng một vài app: Cài đặt âm thanh Windows → Âm lượng ứng dụng "
                                   "→ route app đó vào loa ảo."),
                    QStringLiteral("While streaming, Windows switches playback to the virtual speaker and restores the "
                                   "old device afterwards. To send only some apps: Windows sound settings → App "
                                   "volume → route those apps to the virtual speaker.")));
  } else {
    const auto devices = controller_.audioDevices();
    QStringList key{QStringLiteral("audio-source"), sourceLabel};
    // Every option enters the key as value=text, so a device that is added, removed or renamed
    // gives a new picker with the new list. The selection stays out of the key and is applied
    // through setSelected() below.
    for (const auto& [value, text] : pcDeviceOptions(devices)) key << value.toString() + QLatin1Char('=') + text;
    // Both handlers pass the controller's call to app::spawn and return without waiting for it;
    // the result shows up on a later pass. The chosen id is optional and is forwarded as it is,
    // also without a value.
    auto* source = rows.row<PcDeviceRow>(join(key), [&] {
      auto* r = new PcDeviceRow(
          sourceLabel, devices, [this] { app::spawn(controller_.refreshAudioDevices()); },
          [this](std::optional<QString> id) { app::spawn(controller_.selectAudioDevice(id)); });
      r->setObjectName(QStringLiteral("audio-source"));
      return r;
    });
    source->setSelected(devices, controller_.selectedAudioDeviceId());
    const QString warning =
        app::tr(QStringLiteral("Chưa cài driver QEL Audio"), QStringLiteral("QEL Audio driver not installed"));
    const QString warningInfo =
        app::tr(QStringLiteral("Đang thu loa mặc định của Windows (tablet nghe cùng thứ loa PC đang phát)."),
                QStringLiteral("Capturing the default Windows speaker (the tablet hears what the PC speaker plays)."));
    // Asked for only in this branch, so a pass with the virtual speaker available does not request
    // the warning.
    rows.row<AudioStatusLine>(join({QStringLiteral("audio-driver-warning"), warning, warningInfo}), [&] {
      auto* note = new AudioStatusLine(warning, StockIcon{kWarnGlyph}, app::QelColors::redText(), warningInfo);
      note->setObjectName(QStringLiteral("audio-driver-warning"));
      return note;
    });
  }
  const QString sourceName = controller_.audioSourceName();
  // With no source name the whole line is left out, rather than showing the "Capturing" prefix
  // with nothing after it.
  if (!sourceName.isEmpty()) {
    // The name comes from outside and may be written right to left; isolating it keeps its
    // direction from reordering the prefix. As part of the key, a new name also gives a new line.
    const QString text = app::tr(QStringLiteral("Đang thu: "), QStringLiteral("Capturing: ")) + app::isolated(sourceName);
    rows.row<AudioStatusLine>(join({QStringLiteral("audio-capturing"), text}), [&] {
      auto* note = new AudioStatusLine(text, StockIcon{kEqGlyph}, app::QelColors::textMuted());
      note->setObjectName(QStringLiteral("audio-capturing"));
      return note;
    });
  }
  {
    const auto devices = controller_.micDevices();
    const QString label = app::tr(QStringLiteral("Nghe lại mic ra loa"), QStringLiteral("Monitor mic to speakers"));
    QStringList key{QStringLiteral("audio-monitor"), label};
    // Keyed like the source picker, but from the mic device list, so a change in one list does not
    // rebuild the other picker.
    for (const auto& [value, text] : pcDeviceOptions(devices)) key << value.toString() + QLatin1Char('=') + text;
    auto* monitor = rows.row<PcDeviceRow>(join(key), [&] {
      auto* r = new PcDeviceRow(
          label, devices, [this] { app::spawn(controller_.refreshMicDevices()); },
          [this](std::optional<QString> id) { app::spawn(controller_.selectMicDevice(id)); });
      r->setObjectName(QStringLiteral("audio-monitor"));
      return r;
    });
    monitor->setSelected(devices, controller_.selectedMicDeviceId());
  }

  // The device's own choices: kept by the panel only.
  rows.spacing(10);
  const QString android = app::tr(QStringLiteral("Thiết bị Android"), QStringLiteral("Android device"));
  rows.row<GroupLabel>(join({QStringLiteral("android-label"), android}), [&] { return new GroupLabel(android); });
  const QString wired = app::tr(QStringLiteral("Tai nghe có dây"), QStringLiteral("Wired headset"));
  DropdownRowSpec deviceMic;
  deviceMic.key = QStringLiteral("audio-device-mic");
  deviceMic.label = QStringLiteral("Mic");
  deviceMic.options = {
      {QStringLiteral("mic_main"), app::tr(QStringLiteral("Mic chính"), QStringLiteral("Main mic"))},
      {QStringLiteral("mic_bottom"), app::tr(QStringLiteral("Mic dưới"), QStringLiteral("Bottom mic"))},
      {QStringLiteral("mic_wired"), wired}};
  // Taken from the panel's field, not from the controller, so an update of the controller leaves
  // this choice as it is.
  deviceMic.value = deviceMic_;
  deviceMic.onChanged = [this](const QVariant& v) {
    // An invalid or empty value is dropped, so the field keeps the last real choice.
    if (!v.isValid() || v.toString().isEmpty()) return;
    deviceMic_ = v.toString();
    // The controller is not involved and signals nothing, so the panel has to refresh itself for
    // the dropdown to show the new value.
    rebuild();
  };
  dropdownRow(rows, deviceMic);
  DropdownRowSpec deviceOut;
  deviceOut.key = QStringLiteral("audio-device-output");
  deviceOut.label = app::tr(QStringLiteral("Đầu ra"), QStringLiteral("Output"));
  deviceOut.options = {
      {QStringLiteral("speaker"), app::tr(QStringLiteral("Loa thiết bị"), QStringLiteral("Device speaker"))},
      {QStringLiteral("wired"), wired}};
  // The wired headset shares its label with the mic list but not its value: "wired" here,
  // "mic_wired" there. The two fields are independent, so choosing a headset for one leaves the
  // other alone.
  deviceOut.value = deviceOutput_;
  deviceOut.onChanged = [this](const QVariant& v) {
    if (!v.isValid() || v.toString().isEmpty()) return;
    deviceOutput_ = v.toString();
    rebuild();
  };
  dropdownRow(rows, deviceOut);

  // Stream format.
  rows.spacing(10);
  const QString format = app::tr(QStringLiteral("Định dạng gửi"), QStringLiteral("Stream format"));
  const QString formatInfo = app::tr(
      QStringLiteral("PC → thiết bị. Loa ảo QEL trong Windows tự đặt cùng tần số/độ sâu (nguồn khớp dữ liệu gửi, không "
                     "nội suy); lúc đổi các app đang phát ngắt ~0,5s. 48 kHz/16-bit trễ thấp nhất; 44.1/96 kHz máy có "
                     "thể tự đổi tần số khi phát (thêm vài ms). Mic gửi về PC luôn 48 kHz/16-bit/mono."),
      QStringLiteral("PC → device. The QEL virtual speaker follows the same rate/depth (no resampling); playing apps "
                     "pause ~0.5 s when it changes. 48 kHz/16-bit has the lowest latency; at 44.1/96 kHz the device "
                     "may resample (a few ms more). The mic to the PC is always 48 kHz/16-bit/mono."));
  rows.row<GroupLabel>(join({QStringLiteral("format-label"), format, formatInfo}),
                       [&] { return new GroupLabel(format, formatInfo); });
  DropdownRowSpec rate;
  rate.key = QStringLiteral("audio-rate");
  rate.label = app::tr(QStringLiteral("Tần số"), QStringLiteral("Sample rate"));
  rate.options = {
      {44100, QStringLiteral("44.1 kHz")}, {48000, QStringLiteral("48 kHz")}, {96000, QStringLiteral("96 kHz")}};
  rate.value = controller_.audioSampleRate();
  // Nothing is stored here: the request goes to the controller, and the dropdown takes its value
  // from audioSampleRate() on the next pass.
  rate.onChanged = [this](const QVariant& v) {
    bool ok = false;
    const int hz = v.toInt(&ok);
    // toInt() returns 0 when it cannot convert, so without this check a value that is not a number
    // would be sent as a rate of 0 Hz.
    if (ok) controller_.setAudioFormat(formatChange(hz, {}, {}));
  };
  dropdownRow(rows, rate);
  // Index and bit depth are mapped in both directions: 24 selects index 1 and index 1 sends 24.
  // Any other depth shows as 16-bit.
  segmentedRow(rows, QStringLiteral("audio-bits"), app::tr(QStringLiteral("Độ sâu"), QStringLiteral("Bit depth")),
               {QStringLiteral("16-bit"), QStringLiteral("24-bit")}, controller_.audioBits() == 24 ? 1 : 0,
               [this](int i) { controller_.setAudioFormat(formatChange({}, i == 1 ? 24 : 16, {})); });
  // Here only a count of 1 selects Mono and anything else shows as Stereo, so the fallback is the
  // second option, unlike the bit depth above.
  segmentedRow(rows, QStringLiteral("audio-channels"), app::tr(QStringLiteral("Kênh"), QStringLiteral("Channels")),
               {QStringLiteral("Mono"), QStringLiteral("Stereo")}, controller_.audioChannels() == 1 ? 0 : 1,
               [this](int i) { controller_.setAudioFormat(formatChange({}, {}, i == 1 ? 2 : 1)); });
  // Derived from the three format settings, so it has no handler. For uncompressed PCM, 48 kHz at
  // 16 bits in stereo comes to 48000 * 16 * 2 = 1,536,000 bits a second, or 1.536 Mbps.
  textRow(rows, QStringLiteral("audio-bitrate"), QStringLiteral("Bitrate"),
          QStringLiteral("PCM · ") +
              pcmMbps(controller_.audioSampleRate(), controller_.audioBits(), controller_.audioChannels()) +
              QStringLiteral(" Mbps"));

  // Echo cancellation.
  rows.spacing(10);
  const QString echo = app::tr(QStringLiteral("Khử echo"), QStringLiteral("Echo cancellation"));
  rows.row<GroupLabel>(join({QStringLiteral("echo-label"), echo}), [&] { return new GroupLabel(echo); });
  // The index is the mode itself, without a mapping: 0 is Off, 1 Device, 2 AEC3. The order of the
  // options must therefore match the controller's numbering; swapping two labels would make each
  // select the other's mode.
  segmentedRow(
      rows, QStringLiteral("audio-aec"), app::tr(QStringLiteral("Chế độ"), QStringLiteral("Mode")),
      {app::tr(QStringLiteral("Tắt"), QStringLiteral("Off")), app::tr(QStringLiteral("Máy"), QStringLiteral("Device")),
       QStringLiteral("AEC3")},
      controller_.micAecMode(), [this](int i) { controller_.setMicAecMode(i); },
      app::tr(
          QStringLiteral("Nên để Tắt — Discord/Teams tự khử echo và lọc ồn (hoặc dùng tai nghe). Của máy: khử mạnh "
                         "nhưng giọng nghẹt. AEC3: khử vọng phần mềm, dễ nuốt giọng khi loa tablet đang phát nhạc."),
          QStringLiteral("Best left Off — Discord/Teams cancel echo themselves (or use headphones). Device: strong "
                         "but muffled. AEC3: software, may swallow speech while the tablet speaker plays music.")));
  const QString dsp = controller_.micDspStatus();
  // The line appears only when there is a status to report. Its text is in the key, so a different
  // status replaces the line.
  if (!dsp.isEmpty()) {
    const QString text = app::tr(QStringLiteral("Máy đang áp: "), QStringLiteral("Device applies: ")) + dsp;
    rows.row<AudioStatusLine>(join({QStringLiteral("audio-dsp-status"), text}), [&] {
      auto* note = new AudioStatusLine(text, std::nullopt, app::QelColors::textMuted());
      note->setObjectName(QStringLiteral("audio-dsp-status"));
      return note;
    });
  }
  // Ends the inner pass; rows added to this section belong above it.
  rows.end();
}

}  // namespace app::ui

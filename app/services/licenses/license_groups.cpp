#include "app/services/licenses/license_groups.h"

#include <QDebug>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/common/clock.h"
#include "app/common/off_loop.h"
#include "engine/assets.h"

namespace app {
namespace {

const engine::LicenseRegistry* gRegistry = nullptr;
const engine::AssetBundle* gAssets = nullptr;

struct NativeNotices {
  std::vector<LicenseGroup> groups;
  QString lgpl;
  QString gpl;
};

QString loadText(const engine::AssetBundle& bundle, const QString& key) {
  auto bytes = bundle.Load(key.toStdString());
  if (!bytes) throw std::runtime_error("asset missing or unreadable: " + key.toStdString());
  return QString::fromUtf8(bytes->data(), qsizetype(bytes->size()));
}

}  // namespace

void LicenseSources::use(const engine::LicenseRegistry* registry, const engine::AssetBundle* assets) {
  gRegistry = registry;
  gAssets = assets;
}

LicenseSources LicenseSources::current() {
  LicenseSources s;
  s.registry = gRegistry;
  s.assets = gAssets;
  return s;
}

QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups(LicenseSources sources) {
  std::vector<LicenseGroup> groups;
  if (sources.registry) {
    for (const auto& e : sources.registry->Entries()) {
      LicenseEntry entry;
      entry.paragraphs.push_back({QString::fromStdString(e.text), 0});
      const QString text = entryText(entry);
      for (const auto& name : e.packages) groups.push_back({QString::fromStdString(name), {text}});
    }
  }

  QString error;
  try {
    if (!sources.assets) throw std::runtime_error("no asset bundle");
    // Read and parsed on a worker: the texts run to megabytes.
    std::function<NativeNotices()> read = [bundle = *sources.assets] {
      NativeNotices n;
      n.groups = parseNotices(loadText(bundle, kNoticesAsset));
      n.lgpl = loadText(bundle, kLgplAsset);
      n.gpl = loadText(bundle, kGplAsset);
      return n;
    };
    auto reading = runOffLoop<NativeNotices>(Clock::system(), std::move(read), sources.readLimitMs);
    std::optional<NativeNotices> native = co_await std::move(reading);
    if (!native) throw std::runtime_error("reading the notices took too long");
    for (auto& g : native->groups) {
      if (g.packageName == kFfmpegGroup) g.texts << native->lgpl << native->gpl;
      groups.push_back(std::move(g));
    }
  } catch (...) {
    error = currentExceptionText();
  }
  if (!error.isNull()) qDebug().noquote() << QStringLiteral("[licenses] không nạp được thông báo native: ") + error;
  co_return mergeLicenseGroups(groups);
}

QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups() { return loadLicenseGroups(LicenseSources::current()); }

}  // namespace app

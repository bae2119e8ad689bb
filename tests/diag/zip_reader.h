#pragma once
// Reads an archive back with libzip for the tests: names in order, contents, method and mode.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QString>

#include <zip.h>

#include <optional>

namespace diag_test {

struct ZipFile {
  QString name;
  QByteArray bytes;
  int method = -1;
  // The Unix mode from the external attributes.
  unsigned mode = 0;
};

// None when the bytes are not an archive libzip can open.
inline std::optional<QList<ZipFile>> readZip(const QByteArray& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &error);
  if (!src) return std::nullopt;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(src);
    return std::nullopt;
  }
  QList<ZipFile> out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0) continue;
    ZipFile f;
    f.name = QString::fromUtf8(st.name);
    f.method = int(st.comp_method);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &opsys, &attr);
    f.mode = (attr >> 16) & 07777;
    zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
    if (zf) {
      f.bytes.resize(qsizetype(st.size));
      const zip_int64_t got = zip_fread(zf, f.bytes.data(), st.size);
      zip_fclose(zf);
      if (got != zip_int64_t(st.size)) return std::nullopt;
    }
    out.append(f);
  }
  zip_close(za);
  return out;
}

// The general-purpose flags of each central directory record, by raw name.
inline QList<QPair<QByteArray, unsigned>> centralFlags(const QByteArray& archive) {
  QList<QPair<QByteArray, unsigned>> out;
  auto u16 = [&](qsizetype at) { return unsigned(quint8(archive[at])) | (unsigned(quint8(archive[at + 1])) << 8); };
  for (qsizetype at = archive.indexOf("PK\x01\x02"); at >= 0 && at + 46 <= archive.size();
       at = archive.indexOf("PK\x01\x02", at + 4)) {
    const unsigned nameLen = u16(at + 28);
    out.append({archive.mid(at + 46, qsizetype(nameLen)), u16(at + 8)});
  }
  return out;
}

inline std::optional<QByteArray> zipEntry(const QList<ZipFile>& files, const QString& name) {
  for (const ZipFile& f : files) {
    if (f.name == name) return f.bytes;
  }
  return std::nullopt;
}

inline QStringList zipNames(const QList<ZipFile>& files) {
  QStringList names;
  for (const ZipFile& f : files) names << f.name;
  return names;
}

}  // namespace diag_test

#pragma once

#include <QString>

namespace bw {

inline const QString APP_NAME = QStringLiteral("Olvenar Brushwick");
inline const QString APP_ID = QStringLiteral("OlvenarBrushwick");
// Set at build time (CMake cache variable BRUSHWICK_OFFICIAL_WEBSITE); empty
// when the product has no page, and then the window offers none.
extern const QString OFFICIAL_WEBSITE;
extern const QString APP_VERSION;

// Per-user data folder: APP_ID inside %APPDATA%, or inside the home folder when
// APPDATA is not set. Not created here; each writer creates it when needed.
QString user_data_dir();

// Folder of the program's own files (app.ico, models/): the executable's folder.
QString resource_dir();

// Joins path components with the platform's separator.
QString join_path(const QString &a, const QString &b);

}  // namespace bw

#pragma once

#include <QUrl>

// The link as it is handed to the desktop. A mailto link keeps its address, subject and
// body only: some mail programs act on other fields (attach names a file to send along),
// and a summary or a note may come from someone else. Kept fields stay exactly as encoded.
// Any other link comes back unchanged.
QUrl linkToOpen(const QUrl &url);

#pragma once

#include <QPlainTextEdit>
#include <QString>

// The text view of the notes editor: plain text only, with Markdown list handling on Return
// (continue a bullet or numbered item, end a list on an empty item, start a bullet after an
// ordinary line). Every change it makes is an ordinary undoable document edit, so the
// editor hears of it like any typing.
class NelvoTextView : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit NelvoTextView(QWidget *parent = nullptr);

    // The characters of the document as typed, each block break as "\n" (non-breaking
    // spaces and line separators kept).
    QString string() const;

    // What Return does: one undo step, reported as one change.
    void insertNewline();

    // The range [start, end) of the line or lines that [selectionStart, selectionEnd)
    // touches, with the line break that ends them.
    static std::pair<qsizetype, qsizetype> lineRange(const QString &text, qsizetype selectionStart,
                                                     qsizetype selectionEnd);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

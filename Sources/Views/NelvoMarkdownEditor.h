#pragma once

#include "Clock.h"
#include "NelvoMarkdownStyling.h"

#include <QString>
#include <QTextCharFormat>
#include <QWidget>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

class NelvoTextView;

// The Markdown notes editor: a text view kept in step with a bound string, styled in place
// (headings, bold, italic, inline code, list markers) and continuing lists on Return.
//
// Binding: setText() is the way in (a string changed elsewhere); textEdited() is the way
// out, emitted with the whole text after every edit the view makes (typing, Return, undo,
// paste). setText() of the string the editor already holds does nothing, so a binding that
// echoes each edit back costs a comparison.
//
// Styling only sets display formats (never characters or undo steps). Edits are styled
// 0.3 s after the last one; new text from setText() is styled at once. Until a restyle,
// typed characters take the style of the character before them.
//
// GUI thread only.
class NelvoMarkdownEditor : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textEdited)

public:
    static constexpr std::chrono::milliseconds kStylingDebounceInterval{300};

    explicit NelvoMarkdownEditor(QWidget *parent = nullptr);
    // The clock runs the styling delay; it must outlive the editor.
    explicit NelvoMarkdownEditor(Clock &clock, QWidget *parent = nullptr);
    ~NelvoMarkdownEditor() override;

    // The text exactly as typed or as last set.
    QString text() const;
    // Replaces the text unless it is equal, restyles at once and keeps the selection
    // (within the new text). Not reported through textEdited().
    void setText(const QString &text);

    NelvoTextView *textView() const { return m_textView; }

    bool isStylingPending() const { return bool(m_stylingTimer); }
    // Restyles the whole text now.
    void applyMarkdownStyling();

    // The format a character is drawn with: the base font and colour with its styling on top.
    QTextCharFormat displayFormatAt(int position) const;

    // The display format of one style.
    QTextCharFormat formatFor(NelvoMarkdownStyling::Style style) const;

Q_SIGNALS:
    void textEdited(const QString &text);

private:
    void textDidChange();
    void contentsChanged(int position, int charsRemoved, int charsAdded);

    Clock &m_clock;
    NelvoTextView *m_textView = nullptr;
    std::unique_ptr<Clock::Timer> m_stylingTimer;
    // setText() is writing the view: its changes are not edits.
    bool m_syncing = false;
    // The string of the last setText(), returned as is until the user edits: the view keeps
    // every character but folds "\r\n" and "\r" into one line break.
    QString m_syncedText;
    bool m_editedSinceSync = true;
    int m_blockCount = 1;
    // One shared format per style, so that unchanged blocks compare equal cheaply.
    mutable std::array<std::optional<QTextCharFormat>, 7 * 4 * 2> m_formats;
};

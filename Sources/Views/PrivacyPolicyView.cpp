/*
 * Shows the policy as a fixed header above a scrolling column of titled paragraphs. The
 * constructor asks sections for the texts, with the two hosts already worked in, and turns each
 * entry into a small widget through section. The text is composed once, during construction, so a
 * host configured later appears only in a dialog built after that. As sections is static and
 * touches no widget, the wording can be read without opening the dialog.
 */
#include "PrivacyPolicyView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

// An empty host is replaced by a phrase that has to fit in the middle of a sentence: with no
// feedback host the text reads "instance at the feedback server set in this copy's settings (none
// is set now) and to nobody else". A host that is not empty goes in exactly as given.
QList<PrivacyPolicyView::Section> PrivacyPolicyView::sections(const QString &feedbackHost, const QString &updateHost)
{
    const QString feedbackServer = feedbackHost.isEmpty() ? QStringLiteral(
                                       "the feedback server set in this copy's settings (none is set now)")
                                                          : feedbackHost;
    const QString updateServer = updateHost.isEmpty()
                                     ? QStringLiteral("the update server set in this copy's settings (none is set now)")
                                     : updateHost;
    // The constructor adds the entries in this order, so the list also fixes the order on screen.
    // The two texts with a placeholder each take a single arg call, so a percent sign inside a
    // host is not replaced in turn.
    return {
        {QStringLiteral("Meeting Summary (LLM)"),
         QStringLiteral(
             "When you generate a summary, the transcript and notes text is handled differently depending on "
             "the provider you choose: Claude and Gemini send the text to the respective external API "
             "(Anthropic or Google) for processing. Ollama runs on a local server on your computer or network. MLX "
             "runs entirely on-device — nothing leaves your computer. You can see which provider is active at any "
             "time in the summary header, and you're free to choose it.")},
        {QStringLiteral("On-Device Transcription"),
         QStringLiteral("Speech recognition itself (Parakeet v3 or Apple Speech, depending on your selection) runs "
                        "entirely on your computer. The audio recording is never sent to a server for transcription.")},
        {QStringLiteral("Feedback"),
         QStringLiteral("What you submit through the feedback dialog — the text and an optional screenshot — goes "
                        "directly to our own PocketBase instance at %1 and to nobody else.")
             .arg(feedbackServer)},
        {QStringLiteral("Automatic Updates"),
         QStringLiteral("The app checks for new versions through its update component, which fetches an update feed "
                        "file from %1. No personal data is transmitted in the process — only a standard HTTPS request "
                        "for that feed file.")
             .arg(updateServer)},
        {QStringLiteral("Where This Data Lives"),
         QStringLiteral(
             "All endpoints listed above run on a server operated by Studio Corvel (Tovin Brannt). No data is "
             "shared with any other third party, except for the LLM providers named above when you actively "
             "select Claude or Gemini.")},
        {QStringLiteral("Your Data, Your Control"),
         QStringLiteral(
             "For deletion requests or questions about your data, please use the feedback dialog in the app — "
             "messages go directly to Tovin.")},
    };
}

PrivacyPolicyView::PrivacyPolicyView(QString feedbackHost, QString updateHost, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Privacy Policy"));
    // With the size fixed, longer texts lengthen the scrolling column and never the dialog.
    setFixedSize(520, 560);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setContentsMargins(16, 16, 16, 16);
    auto *title = new QLabel(QStringLiteral("Privacy Policy"), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(corvelFont(16, CorvelFontWeight::demiBold));
    header->addWidget(title);
    header->addStretch();
    auto *done = new QPushButton(QStringLiteral("Done"), this);
    done->setFlat(true);
    // As the default button, "Done" also answers the Return key and accepts the dialog. Escape
    // closes it through QDialog's own reject, so the result code differs between the two.
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(done);
    root->addLayout(header);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    root->addWidget(line);

    // Only the sections scroll; the header with "Done" stays in place.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("privacyScroll"));
    // The content widget follows the width of the viewport, and that width is what the wrapped
    // paragraphs break at.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A bar that is always there keeps the text width the same whether or not the sections
    // overflow.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget(scroll);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(16);
    // The hosts are used here and not kept in the dialog.
    for (const Section &s : sections(feedbackHost, updateHost))
        stack->addWidget(section(s.title, s.body, content));
    // Takes up spare height, so that short texts stay at the top instead of being spread apart.
    stack->addStretch();
    // QScrollArea needs the content's layout in place before it is handed over, and it owns the
    // widget from here on.
    scroll->setWidget(content);
    root->addWidget(scroll, 1);
}

// Builds one heading with its paragraph. The parent owns the returned box and the box owns both
// labels; the caller still has to put the box into a layout.
QWidget *PrivacyPolicyView::section(const QString &title, const QString &body, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *heading = new QLabel(title, box);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(corvelFont(14, CorvelFontWeight::demiBold));
    auto *text = new QLabel(body, box);
    // The body can contain a configured host, so it is shown character by character and never read
    // as markup.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setFont(corvelFont(12, CorvelFontWeight::regular));
    // palette() gives a read-only reference, hence the copy that is changed and set back. Only the
    // text colour differs; the other roles stay as inherited.
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, Color::corvelTextSecondary());
    text->setPalette(palette);
    layout->addWidget(heading);
    layout->addWidget(text);
    return box;
}

#pragma once

#include "LLMProvider.h"

#include <QCoro/QCoroTask>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class CorvelSymbolView;
class QBoxLayout;
class QLayout;
class LLMService;
class MeetingManager;
class QLabel;
class QMenu;
class QToolButton;

namespace SummaryViewParts {
class ChipButton;
}

// The header row of the summary pane: title, provider menu, the button that opens the LLM
// sheet, the rendered/raw switch, and, once a summary exists, Regenerate and the two
// exports. The pane owns the two flags; the header shows them and asks for changes.
class SummaryHeaderView : public QWidget
{
    Q_OBJECT

public:
    struct ExportAlert
    {
        QUuid id;
        QString title;
        QString message;
    };

    SummaryHeaderView(MeetingManager &meetingManager, LLMService &llmService, QWidget *parent = nullptr);

    static QString symbolFor(LLMProvider provider);

    // The pane's edit flag, shown by the switch.
    void setEditMode(bool isEditMode);
    bool isEditMode() const { return m_isEditMode; }

    // The result alert on screen, if any.
    std::optional<ExportAlert> exportAlert() const { return m_exportAlert; }
    QMessageBox *exportAlertBox() const { return m_alertBox; }

    QMenu *providerMenu() const { return m_providerMenu; }

    // Where the row has no room for title and actions side by side, the actions move below
    // the title instead of being cut.
    bool areActionsBelowTitle() const;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void editModeToggleRequested();
    void promptEditorRequested();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateWrap();
    void refresh();
    void rebuildProviderMenu();
    QCoro::Task<> exportToNotes();
    QCoro::Task<> draftEmail();
    void showExportAlert(const QString &title, const QString &message);

    MeetingManager &m_manager;
    LLMService &m_llm;
    bool m_isEditMode = false;
    std::optional<ExportAlert> m_exportAlert;
    QPointer<QMessageBox> m_alertBox;

    QToolButton *m_providerButton;
    QMenu *m_providerMenu;
    CorvelSymbolView *m_providerSymbol;
    QLabel *m_providerLabel;
    SummaryViewParts::ChipButton *m_settingsButton;
    SummaryViewParts::ChipButton *m_editSwitch;
    QWidget *m_actions;
    QBoxLayout *m_row;
    QLayout *m_titleColumn;
    SummaryViewParts::ChipButton *m_regenerate;
    SummaryViewParts::ChipButton *m_exportNotes;
    SummaryViewParts::ChipButton *m_draftEmail;
};

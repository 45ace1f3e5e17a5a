#pragma once

#include "Enumerations.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class QAbstractButton;
class ActivitySpinner;
class CorvelSymbolView;
class MeetingManager;
class ParakeetService;
class QLabel;
class QMenu;
class RowButton;
class VadEnhancedParakeetService;

// The audio-source menu of the tab bar. Locked while recording. Choosing a source with
// system audio starts the manager's permission check every time (not awaited).
class AudioSourceSelector : public QWidget
{
    Q_OBJECT

public:
    explicit AudioSourceSelector(MeetingManager &manager, QWidget *parent = nullptr);

    RowButton *menuButton() const { return m_button; }
    QMenu *menu() const { return m_menu; }
    QString labelText() const;
    QString labelIcon() const;
    // The source's name on the chip; the tab bar hides it where it has no room.
    QLabel *chipLabel() const { return m_label; }
    // The menu item's action.
    void choose(AudioSource source);

private:
    void refresh();

    MeetingManager &m_manager;
    RowButton *m_button;
    CorvelSymbolView *m_icon;
    QLabel *m_label;
    QMenu *m_menu;
};

// The engine controls closing the tab bar: the engine menu (locked while recording) with
// the model state dot, the download button of the selected Parakeet engine while its
// model is not on disk, and a spinner while its model downloads and loads.
class EngineSelector : public QWidget
{
    Q_OBJECT

public:
    EngineSelector(MeetingManager &manager, ParakeetService &parakeet, VadEnhancedParakeetService &vad,
                   QWidget *parent = nullptr);

    RowButton *menuButton() const { return m_button; }
    QMenu *menu() const { return m_menu; }
    QString labelText() const;
    // The engine's name on the chip; the tab bar hides it where it has no room.
    QLabel *chipLabel() const { return m_label; }
    bool isLabelGreen() const;
    bool isStatusDotShown() const;
    QColor statusDotColor() const;
    QString statusHint() const;
    QAbstractButton *parakeetDownloadButton() const;
    QAbstractButton *vadDownloadButton() const;
    bool isSpinnerShown() const;

private:
    void refresh();
    void rebuildMenu();
    static QCoro::Task<> downloadParakeet(ParakeetService *service);
    static QCoro::Task<> downloadVad(VadEnhancedParakeetService *service);

    MeetingManager &m_manager;
    ParakeetService &m_parakeet;
    VadEnhancedParakeetService &m_vad;
    RowButton *m_button;
    CorvelSymbolView *m_icon;
    QLabel *m_label;
    CorvelSymbolView *m_dot;
    CorvelSymbolView *m_chevron;
    QMenu *m_menu;
    RowButton *m_parakeetDownload;
    RowButton *m_vadDownload;
    ActivitySpinner *m_spinner;
};

#pragma once
// The full page on which the user sees the locations placed on one map picture, adds, moves,
// reshapes, names, colours and deletes them, and may pick one. Edits stay pending until saved
// through the store, or handed back to the row form that opened the page.
#include "forms/route_page.h"
#include "store/annotations/annotation_loader.h"
#include "model/spot_changes.h"
#include "ui/navigator.h"

#include <QByteArray>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;
class QLineEdit;
class QHBoxLayout;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace gridlark {

class AnnotatedPicture;
class FrontStore;

class AnnotationPage : public RoutePage, public PageLeaveGuard {
    Q_OBJECT
public:
    // The record of the row form whose reference column points to the locations, used only to
    // explain a refused deletion.
    struct EditingRow {
        QString column;
        QString rowKey;
        QString sheet;
    };
    struct Args {
        bool selectable = false;
        bool editable = false;
        LoadedMap map;
        PinColumn pinColumn;
        std::shared_ptr<FrontStore> store;
        std::optional<QByteArray> bytes;
        std::optional<EditingRow> editingRow;
        std::optional<QList<SpotChange>> initialChanges;
        // Takes the pending changes instead of the store; true when accepted.
        std::function<Task<bool>(QList<SpotChange>)> onSave;
        std::optional<QString> selectedKey;
    };
    // One location shown on the page.
    struct Spot {
        QString key;
        QString label;
        AnnotationPoint point;
    };

    explicit AnnotationPage(Args args, QWidget* parent = nullptr);
    ~AnnotationPage() override;

    // Opens the page and completes with the selected key after a select button, nothing
    // otherwise.
    static Task<std::optional<QString>> show(QWidget* context, Args args);

    QString title() const override;
    void requestBack() override;
    Task<bool> mayLeave() override;

    // What the page holds, for the tests.
    const QList<Spot>& spots() const { return spots_; }
    QList<SpotChange> changes() const { return changes_.changes(); }
    std::optional<QString> selectedKey() const { return selectedKey_; }
    bool polygonMode() const { return polygonMode_; }
    const std::optional<QList<double>>& draft() const { return draft_; }
    bool isDirty() const { return dirty_; }
    bool isSaving() const { return saving_; }
    AnnotatedPicture* picture() const { return picture_; }
    QLineEdit* labelField() const { return labelField_; }
    // The help dialog's title and paragraphs.
    QString purpose() const;
    QStringList helpText() const;

    // The page's operations, as its buttons and the picture run them.
    void select(std::optional<QString> key);
    void onPictureTap(const AnnotationPoint& point);
    void closeDraft();
    void toggleMode();
    void setColor(const QString& color);  // the empty text: the default colour
    Task<void> deleteSelected();
    // A move, resize, vertex edit, shape switch or colour of the selected spot.
    void setPoint(const AnnotationPoint& point);
    Task<bool> save();
    Task<void> saveAndPop(bool withSelection);
    QString newSpotLabel() const;

protected:
    // Delete removes the chosen marker; Escape drops a polygon being drawn before it leaves.
    void keyPressEvent(QKeyEvent* event) override;

private:
    Spot* current();
    void addSpot(const AnnotationPoint& marker);
    void rename(const QString& label);
    void rebuild();
    void rebuildActions();
    void rebuildPicture();
    void showHelp();
    void showColorMenu();
    void applyInitialChanges();
    Task<void> loadPicture();
    Task<void> loadLabelColumn();
    Task<bool> editedRowSitsOn(std::exception_ptr error, QString key);
    // One write of a save succeeded: the spot's pending change goes, a new spot takes its key.
    void settleWritten(const SpotChange& written, const QString& key);
    void showFailure(const QString& text);

    Args args_;
    QList<Spot> spots_;
    SpotChangeSet changes_;
    std::optional<QString> selectedKey_;
    std::optional<QString> labelColumn_;
    bool saving_ = false;
    bool dirty_ = false;
    bool polygonMode_ = false;
    std::optional<QList<double>> draft_;
    bool pictureLoaded_ = false;
    std::optional<QByteArray> bytes_;

    QWidget* actionBar_ = nullptr;
    QHBoxLayout* actions_ = nullptr;
    QLineEdit* labelField_ = nullptr;
    QToolButton* colorButton_ = nullptr;
    QToolButton* shapeButton_ = nullptr;
    QToolButton* deleteButton_ = nullptr;
    QWidget* pictureHolder_ = nullptr;
    QVBoxLayout* pictureLayout_ = nullptr;
    AnnotatedPicture* picture_ = nullptr;
    QWidget* spinner_ = nullptr;
};

}  // namespace gridlark

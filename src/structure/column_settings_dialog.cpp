/*
 * Builds and runs the two forms in which a stored or a virtual column is added or edited. Each
 * constructor copies the descriptor into state_, creates the option boxes up front and connects
 * the fields so that edits land in state_; redraw() then shows the box that fits the chosen type.
 * _confirm() validates state_ and either puts messages on the fields or stores result_ and
 * accepts, and ask() hands that result to the awaiting caller. The widgets have to exist before
 * redraw() runs, and result_ has to be set before accept(), because the accepted signal is what
 * copies it out.
 */
#include "structure/column_settings_dialog.h"

#include "data_editor/cell_widgets.h"
#include "data_editor/expressions/value_expression_builder.h"
#include "l10n/app_localizations.h"
#include "data_editor/reference_row_value_source.h"
#include "structure/structure_form_widget.h"
#include "ui/button_style.h"
#include "ui/clipped_scrollable.h"
#include "ui/dialog_support.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace gridlark {

namespace {

constexpr int kDialogMaxWidth = 560;
constexpr int kDialogHeight = 640;

// A box of the options of one type, shown only while that type is chosen.
QWidget* optionBox(QWidget* parent, QVBoxLayout*& layout) {
    auto* box = new QWidget(parent);
    // The layout goes back through the reference and overwrites the caller's pointer, so a caller
    // that reuses one variable must finish filling a box before it asks for the next.
    layout = new QVBoxLayout(box);
    // Without margins of its own a box lines up with the fields outside it, and a nested box gains
    // no indent.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return box;
}

LabeledField* textField(const QString& label, const QString& hint, const QString& help, QVBoxLayout* layout,
                        QWidget* parent, bool numeric = false) {
    auto* field = new LabeledField(label, hint, parent);
    layout->addWidget(field);
    // The hint shares the field's parent, so hiding that box hides both.
    if (!help.isEmpty()) layout->addWidget(greyHint(help, parent));
    // This is advice to on-screen keyboards and filters nothing: letters can still be typed or
    // pasted, and they reach the validation as text.
    if (numeric) field->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
    return field;
}

// The dialog's frame: its title, the scrolling form and the two buttons.
QVBoxLayout* frameDialog(QDialog* dialog, const QString& title, QWidget* form, QPushButton* cancel,
                         QPushButton* confirm) {
    dialog->setWindowTitle(title);
    prepareDialog(dialog, kDialogMaxWidth);
    sizeStructureDialog(dialog, dialog->parentWidget(), kDialogMaxWidth, kDialogHeight);
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = sectionHeading(title, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    layout->addWidget(heading);
    // Only the form scrolls. It takes the stretch, so the heading and the buttons stay in view
    // however many fields are shown.
    auto* scroll = new ClippedScrollable({form}, QMargins(0, 4, 8, 4), dialog);
    layout->addWidget(scroll, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    // Return pressed in a text field triggers the default button and so runs the same validation
    // as a click.
    confirm->setDefault(true);
    // The main action has the one filled look of the application, not the style's grey default.
    confirm->setStyleSheet(theme::filledButtonStyle());
    layout->addLayout(buttons);
    // Cancel needs no check and is wired here. Confirm is left to the caller, whose _confirm()
    // decides whether the dialog may close.
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return layout;
}

void fillChoices(QComboBox* combo, const ColumnChoices& choices) {
    // Clearing and refilling moves the current index by itself; with the signals blocked, no
    // listener takes that for a choice.
    const QSignalBlocker block(combo);
    combo->clear();
    // The code travels as item data and is what the handlers read back; the label is only shown. A
    // code "a" with an empty label gives an entry that reads a, with the label "Name" one that
    // reads Name, and both carry "a".
    for (const auto& [code, label] : choices) combo->addItem(label.isEmpty() ? code : label, code);
}

}  // namespace

// ---- Stored column ---------------------------------------------------------------------------

ColumnSettingsDialog::ColumnSettingsDialog(std::optional<PersistentColumnDescriptor> column,
                                           std::shared_ptr<const MetaDatas> metadatas, QString sheet, QWidget* parent)
    : QDialog(parent),
      metadatas_(std::move(metadatas)),
      sheet_(std::move(sheet)),
      state_(ColumnSettingsState::from(column, *metadatas_)) {
    setObjectName(QStringLiteral("columnSettingsDialog"));
    const AppLocalizations& loc = structureCatalogue(parent);
    // The descriptor was passed to from() without being moved, so it can still tell an edit from
    // an addition. The difference shows only in the title and the text of the confirm button.
    const bool editing = column.has_value();
    auto* form = new QWidget(this);
    // A local layout, not a member, in spite of the trailing underscore; the name without it is
    // the descriptor.
    auto* column_ = new QVBoxLayout(form);
    column_->setSpacing(10);

    label_ = new LabeledField(loc.structureColumnLabel(), loc.structureColumnLabelHint(), form);
    label_->edit()->setObjectName(QStringLiteral("columnLabel"));
    // Here and below, a field gets its starting value before its signal is connected. This matters
    // most for check boxes whose handler calls redraw(), which would reach boxes that have not
    // been created yet.
    label_->setText(state_.label);
    column_->addWidget(label_);
    connect(label_->edit(), &QLineEdit::textChanged, this, [this](const QString& text) { state_.label = text; });

    type_ = new ChoiceField(loc.structureColumnType(), {}, form);
    type_->combo()->setObjectName(QStringLiteral("columnType"));
    for (const QString& type : columnSettingsTypes()) type_->combo()->addItem(columnTypeDisplayName(type, loc), type);
    // A type that is not among the offered ones is added under its raw code, so that the list can
    // show the column's current type instead of a different one.
    if (type_->combo()->findData(state_.type) < 0) type_->combo()->addItem(state_.type, state_.type);
    type_->select(state_.type);
    column_->addWidget(type_);
    // activated reports only choices made by the user, so selections and refills done from code do
    // not come back through this handler.
    connect(type_->combo(), &QComboBox::activated, this, [this](int index) {
        state_.type = type_->combo()->itemData(index).toString();
        redraw();
    });

    QVBoxLayout* box = nullptr;
    // STRING
    stringBox_ = optionBox(form, box);
    sequence_ = new CheckLine(loc.structureAutoNumbering(), loc.structureAutoNumberingHelp(), stringBox_);
    sequence_->box()->setObjectName(QStringLiteral("sequence"));
    sequence_->box()->setChecked(state_.sequence);
    box->addWidget(sequence_);
    // A second layout pointer is needed because box must still receive sequenceFields_ once the
    // inner fields are made.
    QVBoxLayout* seqLayout = nullptr;
    sequenceFields_ = optionBox(stringBox_, seqLayout);
    prefix_ =
        textField(loc.structurePrefix(), QStringLiteral("SN"), loc.structurePrefixHelp(), seqLayout, sequenceFields_);
    prefix_->setText(state_.prefix);
    digits_ = textField(loc.structureDigits(), QStringLiteral("4"), loc.structureDigitsHelp(), seqLayout,
                        sequenceFields_, true);
    digits_->setText(state_.digits);
    box->addWidget(sequenceFields_);
    column_->addWidget(stringBox_);
    // The state changes before redraw(), which reads it to show or hide the prefix and the digits.
    connect(sequence_->box(), &QCheckBox::toggled, this, [this](bool on) {
        state_.sequence = on;
        redraw();
    });
    connect(prefix_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { state_.prefix = t; });
    // The digits stay text in the state, so an empty or half-typed entry can be held until it is
    // validated.
    connect(digits_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { state_.digits = t; });

    // NUMBER
    numberBox_ = optionBox(form, box);
    numberFormat_ = textField(loc.structureNumberFormat(), loc.structureNumberFormatHint(),
                              loc.structureNumberFormatHelp(), box, numberBox_);
    numberFormat_->setText(state_.numberFormat);
    column_->addWidget(numberBox_);
    connect(numberFormat_->edit(), &QLineEdit::textChanged, this,
            [this](const QString& t) { state_.numberFormat = t; });

    // DATE
    dateBox_ = optionBox(form, box);
    includeTime_ = new QCheckBox(loc.structureIncludeTime(), dateBox_);
    includeTime_->setObjectName(QStringLiteral("includeTime"));
    includeTime_->setChecked(state_.includeTime);
    box->addWidget(includeTime_);
    column_->addWidget(dateBox_);
    // No redraw is needed: nothing else in this dialog depends on the time option, unlike in the
    // virtual column's dialog.
    connect(includeTime_, &QCheckBox::toggled, this, [this](bool on) { state_.includeTime = on; });

    // PARAGRAPH
    paragraphBox_ = optionBox(form, box);
    lines_ = textField(loc.structureLinesCount(), QStringLiteral("3"), loc.structureLinesCountHelp(), box,
                       paragraphBox_, true);
    lines_->setText(state_.lines);
    column_->addWidget(paragraphBox_);
    connect(lines_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { state_.lines = t; });

    // ANNOTATION
    annotationBox_ = optionBox(form, box);
    // The three annotation lists start empty. fillAnnotationLists() fills them once the annotation
    // type is shown, since the picture choices depend on the reference chosen here.
    annotationRef_ = new ChoiceField(loc.structureLocatedOn(), loc.structureLocatedOnHelp(), annotationBox_);
    annotationRef_->combo()->setObjectName(QStringLiteral("annotationRef"));
    annotationPicture_ =
        new ChoiceField(loc.structurePictureColumn(), loc.structurePictureColumnHelp(), annotationBox_);
    annotationPicture_->combo()->setObjectName(QStringLiteral("annotationPicture"));
    annotationLabel_ =
        new ChoiceField(loc.structureMarkerNameColumn(), loc.structureMarkerNameColumnHelp(), annotationBox_);
    annotationLabel_->combo()->setObjectName(QStringLiteral("annotationLabel"));
    box->addWidget(annotationRef_);
    box->addWidget(annotationPicture_);
    box->addWidget(annotationLabel_);
    column_->addWidget(annotationBox_);
    connect(annotationRef_->combo(), &QComboBox::activated, this, [this](int index) {
        // The code is read before redraw(), which empties and refills this very list, after which
        // index could point at another entry.
        state_.annotationRef = annotationRef_->combo()->itemData(index).toString();
        // Picture candidates are looked up for one reference, so a picture picked under the
        // previous one is dropped. The marker label stays, as its candidates do not depend on the
        // reference.
        state_.annotationPicture.clear();
        redraw();
    });
    connect(annotationPicture_->combo(), &QComboBox::activated, this,
            [this](int index) { state_.annotationPicture = annotationPicture_->combo()->itemData(index).toString(); });
    connect(annotationLabel_->combo(), &QComboBox::activated, this,
            [this](int index) { state_.annotationLabel = annotationLabel_->combo()->itemData(index).toString(); });

    // REFERENCE
    referenceBox_ = optionBox(form, box);
    reference_ = new ChoiceField(loc.structureReferenceSheet(), loc.structureReferenceSheetHelp(), referenceBox_);
    reference_->combo()->setObjectName(QStringLiteral("referenceSheet"));
    // Filled once, because the sheets offered depend on the metadata, the sheet and the edited
    // code, none of which the dialog changes while it is open.
    fillChoices(reference_->combo(), ColumnSettingsChoices(*metadatas_, sheet_, state_.editedCode).referenceSheets());
    // An unset reference is passed as an invalid QVariant, which equals no entry's code.
    reference_->select(state_.referenceSheet ? QVariant(*state_.referenceSheet) : QVariant());
    box->addWidget(reference_);
    connect(reference_->combo(), &QComboBox::activated, this,
            [this](int index) { state_.referenceSheet = reference_->combo()->itemData(index).toString(); });
    box->addWidget(sectionHeading(loc.structureOnDeleteCaption(), referenceBox_, false));
    policies_ = new QButtonGroup(this);
    const struct {
        OnDeletePolicy policy;
        QString title;
        QString help;
        const char* name;
    } tiles[] = {
        {OnDeletePolicy::prevent, loc.structurePolicyPrevent(), loc.structurePolicyPreventHelp(), "policyPrevent"},
        {OnDeletePolicy::cascade, loc.structurePolicyCascade(), loc.structurePolicyCascadeHelp(), "policyCascade"},
        {OnDeletePolicy::clear, loc.structurePolicyClear(), loc.structurePolicyClearHelp(), "policyClear"},
    };
    for (const auto& tile : tiles) {
        auto* radio = new QRadioButton(tile.title, referenceBox_);
        radio->setObjectName(QString::fromLatin1(tile.name));
        // The button's id is the policy's enum value; policyButton() and the idToggled handler
        // rely on that. A policy without a tile would have no button, and the lookup after the
        // loop would dereference null, so a new policy needs a tile here.
        policies_->addButton(radio, int(tile.policy));
        box->addWidget(radio);
        auto* help = greyHint(tile.help, referenceBox_);
        // Shifts the help to start roughly under the radio's title: an indicator 16 pixels wide
        // gives a left margin of 24.
        help->setContentsMargins(radio->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) + 8, 0, 0, 0);
        box->addWidget(help);
        // Kept because redraw() swaps this one text when the required option changes.
        if (tile.policy == OnDeletePolicy::clear) clearHelp_ = help;
    }
    policies_->button(int(state_.policy))->setChecked(true);
    connect(policies_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        // A change in an exclusive group fires twice, off for the old button and on for the new.
        // Going from prevent to cascade, the call for prevent has on false and is skipped, and the
        // one for cascade sets the policy.
        if (on) state_.policy = OnDeletePolicy(id);
    });
    column_->addWidget(referenceBox_);

    // PICTURE, DOCUMENT
    mediaBox_ = optionBox(form, box);
    offline_ = new CheckLine(loc.structureOffline(), loc.structureOfflineHelp(), mediaBox_);
    offline_->box()->setObjectName(QStringLiteral("offline"));
    offline_->box()->setChecked(state_.offline);
    box->addWidget(offline_);
    column_->addWidget(mediaBox_);
    connect(offline_->box(), &QCheckBox::toggled, this, [this](bool on) { state_.offline = on; });

    // Placed in the form itself and not in an option box, so it stays visible whatever the type.
    required_ = new CheckLine(loc.structureRequired(), loc.structureRequiredHelp(), form);
    required_->box()->setObjectName(QStringLiteral("required"));
    required_->box()->setChecked(state_.required);
    column_->addWidget(required_);
    connect(required_->box(), &QCheckBox::toggled, this, [this](bool on) {
        state_.required = on;
        // The help under the clear policy is worded differently for a required column.
        redraw();
    });
    // Takes up the spare height, so that the fields keep together at the top when the chosen type
    // has few of them.
    column_->addStretch(1);

    cancel_ = new QPushButton(loc.structureCancel(), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    confirm_ = new QPushButton(editing ? loc.structureUpdate() : loc.structureAdd(), this);
    giveTextRoom(confirm_);
    confirm_->setObjectName(QStringLiteral("confirm"));
    frameDialog(this, editing ? loc.structureEditColumn() : loc.structureAddNewColumn(), form, cancel_, confirm_);
    connect(confirm_, &QPushButton::clicked, this, [this] { _confirm(); });
    // A message shown after a submission follows its field as it is edited (after the state has
    // taken the edit: these connections come last).
    const auto recheck = [this] {
        // The whole state is validated again, because one edit can settle another field's message:
        // a new annotation reference also changes what counts for the picture.
        const ColumnSettingsErrors errors =
            validateColumnSettings(state_, *metadatas_, sheet_, structureCatalogue(this));
        const auto follow = [](auto* field, const QString& message) {
            // A field without a message is left alone, so editing never brings up a new one. If
            // only digits shows a message, an edit of the label can change that message but puts
            // none on lines. Once cleared, a field stays quiet until the next _confirm().
            if (!field->error().isEmpty()) field->setError(message);
        };
        follow(label_, errors.label);
        follow(digits_, errors.digits);
        follow(lines_, errors.lines);
        follow(reference_, errors.reference);
        follow(annotationRef_, errors.annotationRef);
        follow(annotationPicture_, errors.annotationPicture);
    };
    // The six fields in these two loops are the ones _confirm() can mark. A further field with a
    // message needs a connection here and a follow() call above.
    for (LabeledField* field : {label_, digits_, lines_})
        connect(field->edit(), &QLineEdit::textChanged, this, recheck);
    for (ChoiceField* field : {reference_, annotationRef_, annotationPicture_})
        connect(field->combo(), &QComboBox::activated, this, recheck);
    // The first pass over the finished form hides the boxes that do not belong to the starting
    // type.
    redraw();
}

QCheckBox* ColumnSettingsDialog::sequenceBox() const { return sequence_->box(); }
QCheckBox* ColumnSettingsDialog::offlineBox() const { return offline_->box(); }
QCheckBox* ColumnSettingsDialog::requiredBox() const { return required_->box(); }
QRadioButton* ColumnSettingsDialog::policyButton(OnDeletePolicy policy) const {
    // A policy without a button gives null, as qobject_cast passes null through.
    return qobject_cast<QRadioButton*>(policies_->button(int(policy)));
}

void ColumnSettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // This runs on every show event, so a dialog that is shown again also starts at the label.
    label_->edit()->setFocus();
}

// Refills the three lists from state_ without writing to it. A stored code that is no longer a
// candidate appears as no choice, or as the default for the marker label, while state_ keeps it
// for the validation.
void ColumnSettingsDialog::fillAnnotationLists() {
    const AppLocalizations& loc = structureCatalogue(this);
    const ColumnSettingsChoices choices(*metadatas_, sheet_, state_.editedCode);
    const ColumnChoices refs = choices.annotationRefCandidates();
    fillChoices(annotationRef_->combo(), refs);
    annotationRef_->select(refs.contains(state_.annotationRef) ? QVariant(state_.annotationRef) : QVariant());
    annotationRef_->setHelp(refs.empty() ? loc.structureLocatedOnNone() : loc.structureLocatedOnHelp());
    // The pictures are looked up with the reference in the state, so a new reference must be
    // stored there before this runs.
    const ColumnChoices pictures = choices.annotationPictureCandidates(state_.annotationRef);
    fillChoices(annotationPicture_->combo(), pictures);
    annotationPicture_->select(pictures.contains(state_.annotationPicture) ? QVariant(state_.annotationPicture)
                                                                           : QVariant());
    annotationPicture_->setHelp(pictures.empty() ? loc.structurePictureColumnNone() : loc.structurePictureColumnHelp());
    QComboBox* labels = annotationLabel_->combo();
    ColumnChoices withDefault;
    // The empty code stands for the default marker name. It goes in first, and the insert() below
    // does not overwrite an existing key, so a candidate cannot displace it.
    withDefault.insert_or_assign(QString(), loc.structureMarkerNameDefault());
    const ColumnChoices candidates = choices.annotationLabelCandidates();
    withDefault.insert(candidates.begin(), candidates.end());
    fillChoices(labels, withDefault);
    // Entry 0 is taken to be the default, which requires the choices to be walked with the empty
    // code first.
    labels->setItemText(0, loc.structureMarkerNameDefault());
    // A QVariant holding an empty string is a valid value and names the default entry, whereas the
    // two lists above use an invalid QVariant for no choice.
    annotationLabel_->select(candidates.contains(state_.annotationLabel) ? QVariant(state_.annotationLabel)
                                                                         : QVariant(QString()));
}

// Brings the widgets in line with state_ and may be called repeatedly. Changing the type only
// hides boxes; their entries stay in state_, so digits typed for a string column are still there
// after a detour through number.
void ColumnSettingsDialog::redraw() {
    const QString& type = state_.type;
    stringBox_->setVisible(type == ColumnType::String);
    // Set without a look at the type: a child of a hidden box does not appear, so these fields
    // stay out of sight for a number column even with sequence on.
    sequenceFields_->setVisible(state_.sequence);
    numberBox_->setVisible(type == ColumnType::Number);
    dateBox_->setVisible(type == ColumnType::Date);
    paragraphBox_->setVisible(type == ColumnType::Paragraph);
    annotationBox_->setVisible(type == ColumnType::Annotation);
    referenceBox_->setVisible(type == ColumnType::Reference);
    mediaBox_->setVisible(type == ColumnType::Picture || type == ColumnType::Document);
    // Other types skip the lookup. For this one it is repeated on each redraw, as the picture list
    // follows the chosen reference.
    if (type == ColumnType::Annotation) fillAnnotationLists();
    const AppLocalizations& loc = structureCatalogue(this);
    // Updated whatever the type, because required can be ticked before the reference type is
    // chosen.
    clearHelp_->setText(state_.required ? loc.structurePolicyClearRequiredHelp() : loc.structurePolicyClearHelp());
    // As tall as the options of the chosen type.
    fitDialogToContent(this);
}

bool ColumnSettingsDialog::_confirm() {
    const AppLocalizations& loc = structureCatalogue(this);
    const ColumnSettingsErrors errors = validateColumnSettings(state_, *metadatas_, sheet_, loc);
    // Unlike the recheck during editing, this writes to each of the six fields, so it brings up
    // new messages and also wipes those that no longer apply, an empty string meaning no message.
    label_->setError(errors.label);
    digits_->setError(errors.digits);
    lines_->setError(errors.lines);
    reference_->setError(errors.reference);
    annotationRef_->setError(errors.annotationRef);
    annotationPicture_->setError(errors.annotationPicture);
    // On failure the dialog stays open and result_ is not touched. Past this line the settings are
    // built from a state that has passed validation.
    if (!errors.ok()) return false;
    result_ = columnSettingsResult(state_, *metadatas_, sheet_);
    accept();
    return true;
}

Task<std::optional<ColumnSettings>> ColumnSettingsDialog::ask(QWidget* parent,
                                                              std::optional<PersistentColumnDescriptor> column,
                                                              std::shared_ptr<const MetaDatas> metadatas,
                                                              QString sheet) {
    QPointer<ColumnSettingsDialog> dialog =
        new ColumnSettingsDialog(std::move(column), std::move(metadatas), std::move(sheet), parent);
    // With this attribute off, closing hides the dialog instead of deleting it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    // Lives in the coroutine frame, so the reference captured below stays valid while the
    // coroutine is suspended. Only acceptance fills it; Cancel, Escape and the window's close
    // button leave it empty.
    std::optional<ColumnSettings> out;
    // The result is read before the dialog goes.
    connect(dialog.data(), &QDialog::accepted, dialog.data(), [&out, d = dialog.data()] { out = d->result(); });
    co_await grid::runDialog(dialog.data());
    co_return out;
}

// ---- Virtual column --------------------------------------------------------------------------

VirtualColumnSettingsDialog::VirtualColumnSettingsDialog(std::optional<VirtualColumnDescriptor> column,
                                                         std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                                         std::shared_ptr<FrontStore> store, QWidget* parent)
    : QDialog(parent),
      metadatas_(std::move(metadatas)),
      sheet_(std::move(sheet)),
      state_(VirtualColumnSettingsState::from(column)) {
    setObjectName(QStringLiteral("virtualColumnSettingsDialog"));
    const AppLocalizations& loc = structureCatalogue(parent);
    const bool editing = column.has_value();
    auto* form = new QWidget(this);
    auto* layout = new QVBoxLayout(form);
    layout->setSpacing(10);

    label_ = new LabeledField(loc.structureColumnLabel(), loc.structureColumnLabelHint(), form);
    label_->edit()->setObjectName(QStringLiteral("columnLabel"));
    label_->setText(state_.label);
    layout->addWidget(label_);
    connect(label_->edit(), &QLineEdit::textChanged, this, [this](const QString& text) { state_.label = text; });

    ValueExpressionBuilder::Fields fields;
    fields.initialExpression = state_.expression;
    fields.metadatas = metadatas_;
    fields.sheet = sheet_;
    // The store is optional: when it is null the builder is given no value source.
    if (store) fields.valueSource = std::make_shared<StoreRowValueSource>(store);
    QPointer<VirtualColumnSettingsDialog> self(this);
    // The QPointer turns null when the dialog is destroyed, so a late call from the builder does
    // nothing instead of reaching a dead object.
    fields.onChanged = [self](const QString& code) {
        if (self) self->_onExpressionChanged(code);
    };
    expression_ = new ValueExpressionBuilder(std::move(fields), form);
    expression_->setObjectName(QStringLiteral("expression"));
    layout->addWidget(expression_);

    // Left empty here: redraw() fills it through fillTypes(), as the types on offer depend on the
    // current one.
    type_ = new ChoiceField(loc.structureDisplayType(), {}, form);
    type_->combo()->setObjectName(QStringLiteral("displayType"));
    layout->addWidget(type_);
    connect(type_->combo(), &QComboBox::activated, this, [this](int index) {
        // The code is copied into the state first, because redraw() clears this list while its own
        // signal is still being handled.
        state_.type = type_->combo()->itemData(index).toString();
        redraw();
    });

    QVBoxLayout* box = nullptr;
    numberBox_ = optionBox(form, box);
    numberFormat_ = textField(loc.structureNumberFormat(), loc.structureNumberFormatHint(),
                              loc.structureNumberFormatHelp(), box, numberBox_);
    numberFormat_->setText(state_.numberFormat);
    layout->addWidget(numberBox_);
    connect(numberFormat_->edit(), &QLineEdit::textChanged, this,
            [this](const QString& t) { state_.numberFormat = t; });

    dateBox_ = optionBox(form, box);
    includeTime_ = new QCheckBox(loc.structureIncludeTime(), dateBox_);
    includeTime_->setObjectName(QStringLiteral("includeTime"));
    includeTime_->setChecked(state_.includeTime);
    hideDate_ = new QCheckBox(loc.structureHideDate(), dateBox_);
    hideDate_->setObjectName(QStringLiteral("hideDate"));
    hideDate_->setChecked(state_.hideDate);
    box->addWidget(includeTime_);
    box->addWidget(hideDate_);
    layout->addWidget(dateBox_);
    connect(includeTime_, &QCheckBox::toggled, this, [this](bool on) {
        // Goes through a setter, where hideDate is assigned directly. The redraw() that follows
        // copies hideDate back into its box and so shows whatever the setter left there.
        state_.setIncludeTime(on);
        redraw();
    });
    connect(hideDate_, &QCheckBox::toggled, this, [this](bool on) { state_.hideDate = on; });

    paragraphBox_ = optionBox(form, box);
    lines_ = textField(loc.structureLinesCount(), QStringLiteral("3"), loc.structureLinesCountHelp(), box,
                       paragraphBox_, true);
    lines_->setText(state_.lines);
    layout->addWidget(paragraphBox_);
    connect(lines_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { state_.lines = t; });

    referenceBox_ = optionBox(form, box);
    reference_ = new ChoiceField(loc.structureReferenceSheet(), loc.structureReferenceSheetHelp(), referenceBox_);
    reference_->combo()->setObjectName(QStringLiteral("referenceSheet"));
    fillChoices(reference_->combo(), ColumnSettingsChoices(*metadatas_, sheet_, state_.editedCode).referenceSheets());
    // A sheet that is gone stays chosen under its code, so that confirming keeps it.
    if (state_.referenceSheet && reference_->combo()->findData(*state_.referenceSheet) < 0)
        reference_->combo()->addItem(*state_.referenceSheet, *state_.referenceSheet);
    // The fallback entry carries the code as both text and data, so a sheet missing from the
    // choices can be selected like the others.
    reference_->select(state_.referenceSheet ? QVariant(*state_.referenceSheet) : QVariant());
    box->addWidget(reference_);
    layout->addWidget(referenceBox_);
    connect(reference_->combo(), &QComboBox::activated, this,
            [this](int index) { state_.referenceSheet = reference_->combo()->itemData(index).toString(); });
    layout->addStretch(1);

    auto* cancel = new QPushButton(loc.structureCancel(), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    confirm_ = new QPushButton(editing ? loc.structureUpdate() : loc.structureAdd(), this);
    giveTextRoom(confirm_);
    confirm_->setObjectName(QStringLiteral("confirm"));
    frameDialog(this, editing ? loc.structureEditColumn() : loc.structureAddVirtualColumn(), form, cancel, confirm_);
    connect(confirm_, &QPushButton::clicked, this, [this] { _confirm(); });
    const auto recheck = [this] {
        // Updates only messages already on view, as in the stored column's dialog. The expression
        // and the number format show no message of their own here and take no part.
        const VirtualColumnSettingsErrors errors =
            validateVirtualColumnSettings(state_, *metadatas_, sheet_, structureCatalogue(this));
        if (!label_->error().isEmpty()) label_->setError(errors.label);
        if (!lines_->error().isEmpty()) lines_->setError(errors.lines);
        if (!reference_->error().isEmpty()) reference_->setError(errors.reference);
    };
    connect(label_->edit(), &QLineEdit::textChanged, this, recheck);
    connect(lines_->edit(), &QLineEdit::textChanged, this, recheck);
    connect(reference_->combo(), &QComboBox::activated, this, recheck);
    redraw();
}

void VirtualColumnSettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    label_->edit()->setFocus();
}

// Writes to the state and touches no widget, so it can be called even while the constructor is
// still building the form.
void VirtualColumnSettingsDialog::_onExpressionChanged(const QString& code) { state_.expression = code; }

void VirtualColumnSettingsDialog::fillTypes() {
    const AppLocalizations& loc = structureCatalogue(this);
    QComboBox* combo = type_->combo();
    // Held for the whole function, since both clear() and the first addItem() move the current
    // index on their own.
    const QSignalBlocker block(combo);
    combo->clear();
    QStringList types = virtualColumnTypes(state_.type);
    // The current type must be in the list to be selected. With a and b on offer and c as the
    // current type, the list becomes a, b, c.
    if (!types.contains(state_.type)) types << state_.type;
    for (const QString& type : types) combo->addItem(columnTypeDisplayName(type, loc), type);
    type_->select(state_.type);
}

void VirtualColumnSettingsDialog::redraw() {
    fillTypes();
    const QString& type = state_.type;
    numberBox_->setVisible(type == ColumnType::Number);
    dateBox_->setVisible(type == ColumnType::Date);
    {
        // Here the box follows the state, so its toggled signal is held back. The scope ends the
        // block at once and lets later clicks through.
        const QSignalBlocker block(hideDate_);
        hideDate_->setChecked(state_.hideDate);
    }
    // Offered only while the time is included; as a child of dateBox_ it is also out of sight for
    // types other than date.
    hideDate_->setVisible(state_.includeTime);
    paragraphBox_->setVisible(type == ColumnType::Paragraph);
    referenceBox_->setVisible(type == ColumnType::Reference);
    fitDialogToContent(this);
}

bool VirtualColumnSettingsDialog::_confirm() {
    const AppLocalizations& loc = structureCatalogue(this);
    const VirtualColumnSettingsErrors errors = validateVirtualColumnSettings(state_, *metadatas_, sheet_, loc);
    // Messages are set even on fields that had none, which the recheck avoids; empty ones clear
    // what an earlier attempt left.
    label_->setError(errors.label);
    lines_->setError(errors.lines);
    reference_->setError(errors.reference);
    if (!errors.ok()) return false;
    // Built from the state alone, whereas the stored column's result also takes the metadata and
    // the sheet.
    result_ = virtualColumnSettingsResult(state_);
    accept();
    return true;
}

Task<std::optional<ColumnSettings>> VirtualColumnSettingsDialog::ask(QWidget* parent,
                                                                     std::optional<VirtualColumnDescriptor> column,
                                                                     std::shared_ptr<const MetaDatas> metadatas,
                                                                     QString sheet, std::shared_ptr<FrontStore> store) {
    QPointer<VirtualColumnSettingsDialog> dialog = new VirtualColumnSettingsDialog(
        std::move(column), std::move(metadatas), std::move(sheet), std::move(store), parent);
    std::optional<ColumnSettings> out;
    // The dialog is both sender and context of this connection, so the raw pointer d is alive
    // whenever the handler runs.
    connect(dialog.data(), &QDialog::accepted, dialog.data(), [&out, d = dialog.data()] { out = d->result(); });
    co_await grid::runDialog(dialog.data());
    co_return out;
}

}  // namespace gridlark

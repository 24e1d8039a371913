/*
 * Presents the painted name to assistive technology as a text label, though no widget exists for
 * it. A factory gives the main window an accessible that puts this label ahead of its real
 * children, and the label reads its text and position from the window each time it is asked,
 * keeping no copy. The factory must be installed before Qt first asks for the window's accessible,
 * or Qt may cache a different one. When the name changes, the label is the object that the events
 * are sent for.
 */
#include "ui/name_accessible.h"

#include "ui/main_frame.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

namespace {

// The label: its name and its text are the name the window shows.
class CNameLabelAccessible : public QAccessibleInterface, public QAccessibleTextInterface
{
public:
    explicit CNameLabelAccessible(CMainFrame* frame) : m_frame(frame) {}

    bool isValid() const override { return !m_frame.isNull(); }
    QObject* object() const override { return nullptr; }  // no widget of its own
    QWindow* window() const override { return m_frame ? m_frame->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_frame); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override { return kind == QAccessible::Name ? Name() : QString(); }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!m_frame) {
            return {};
        }
        const QRect strip = m_frame->NameRect();
        // The strip is in window coordinates, while accessibility rectangles are in screen
        // coordinates.
        return {m_frame->mapToGlobal(strip.topLeft()), strip.size()};
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.readOnly = true;
        state.invisible = !m_frame || !m_frame->isVisible();
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast moves the pointer to the second base class. Returning plain this as void* would
        // make the caller use the wrong virtual table.
        return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
    }

    // The text: read-only, with no caret and no selection.
    QString text(int startOffset, int endOffset) const override { return Name().mid(startOffset, endOffset - startOffset); }
    int characterCount() const override { return static_cast<int>(Name().size()); }
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // The whole text is reported as a single run without attributes.
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    QString Name() const { return m_frame ? m_frame->NameText() : QString(); }

    // Turns null when the window is destroyed, which is what the null checks above rely on: a
    // client may still ask the label something then.
    QPointer<CMainFrame> m_frame;
};

// The window as a widget's accessible, with the label as its first child.
class CMainFrameAccessible : public QAccessibleWidget
{
public:
    explicit CMainFrameAccessible(CMainFrame* frame) : QAccessibleWidget(frame, QAccessible::Window) {}
    ~CMainFrameAccessible() override
    {
        // The label has no object whose end would take it out of the cache.
        if (m_labelId != 0) {
            QAccessible::deleteAccessibleInterface(m_labelId);
        }
    }

    QAccessibleInterface* Label() const
    {
        if (m_labelId == 0) {
            // Registered once and found by its id from then on, so that clients keep meeting the
            // same object.
            auto* frame = static_cast<CMainFrame*>(widget());
            m_labelId = QAccessible::registerAccessibleInterface(new CNameLabelAccessible(frame));  // owned by the cache
        }
        return QAccessible::accessibleInterface(m_labelId);
    }

    int childCount() const override { return QAccessibleWidget::childCount() + 1; }
    QAccessibleInterface* child(int index) const override
    {
        // Index 0 is the label, so index 1 is the base class's child 0.
        return index == 0 ? Label() : QAccessibleWidget::child(index - 1);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (child == Label()) {
            return 0;
        }
        const int index = QAccessibleWidget::indexOfChild(child);
        // The shift runs the other way here: the base class's 0 becomes 1, while -1 for a stranger
        // must stay -1 and not turn into the label's index.
        return index < 0 ? index : index + 1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        QAccessibleInterface* label = Label();
        // The label is tried first because the base class finds only child widgets, and would not
        // find the painted name.
        return label->rect().contains(x, y) ? label : QAccessibleWidget::childAt(x, y);
    }

private:
    mutable QAccessible::Id m_labelId = 0;  // made when first asked for
};

QAccessibleInterface* MainFrameAccessible(const QString&, QObject* object)
{
    // Qt offers the factory objects of other classes too; null for those lets it go on to its
    // other factories.
    auto* frame = dynamic_cast<CMainFrame*>(object);
    return frame != nullptr ? new CMainFrameAccessible(frame) : nullptr;
}

}  // namespace

void InstallNameAccessibility()
{
    // The static's initialiser runs once, however many windows call this.
    static const bool installed = [] {
        QAccessible::installFactory(MainFrameAccessible);
        return true;
    }();
    (void)installed;
}

void AnnounceNameChange(CMainFrame& frame, const QString& before)
{
    // With no client listening, no accessible objects are made just to announce a name.
    if (!QAccessible::isActive()) {
        return;
    }
    // The cast fails if the window's accessible came from elsewhere, and there is then no label to
    // announce.
    const auto* window = dynamic_cast<CMainFrameAccessible*>(QAccessible::queryAccessibleInterface(&frame));
    if (window == nullptr) {
        return;
    }
    QAccessibleInterface* label = window->Label();
    QAccessibleEvent nameChanged(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
    // Reported as the whole old text replaced from offset 0. The new text is read from the window,
    // so the caller must have stored the new name already.
    QAccessibleTextUpdateEvent textChanged(label, 0, before, frame.NameText());
    QAccessible::updateAccessibility(&textChanged);
}

// What the signed-in user's role on the open spreadsheet lets them do in lists and forms, as the
// home screen knows it: no role provider of the tests in between.
#include "../shell/home_fixture.h"
#include "forms/form.h"
#include "store/back/spreadsheet_store.h"
#include "forms/form_route.h"
#include "views/list_route.h"
#include "views/my_custom_list.h"

#include <QToolButton>

namespace roles_test {

using namespace gridlark;
using gridlark::test::HomeFixture;

// Each role is stored first, then a new list and a new form are built on the same store, so both
// are checked as they come up under that role.
TEST_F(HomeFixture, ListsAndFormsOfferEditingOnlyToTheRolesThatMayEdit) {
    struct Case {
        const char* role;
        bool edits;
    };
    // VIEW and an empty role are both expected to refuse editing.
    const Case cases[] = {{"OWNER", true}, {"ADMIN", true}, {"EDIT", true}, {"VIEW", false}, {"", false}};
    remember(QStringLiteral("11"), QStringLiteral("Roles"));
    start();
    std::shared_ptr<FrontStore> store = state().currentStore;
    ASSERT_TRUE(store);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        // The role the service gave for the open spreadsheet.
        waitTask(StoresMgr::instance().addStore(SpreadsheetStore{QStringLiteral("11"), QStringLiteral("Roles"),
                                                                 QStringLiteral("en"), QString::fromLatin1(c.role),
                                                                 std::nullopt}));

        auto* list = new ListRoute(store, QStringLiteral("Big"), std::nullopt, 0, Context{}, window.get());
        list->resize(800, 600);
        list->show();
        MyCustomListState* listState = list->list()->state();
        // The list loads after it is shown, so its rights are read only once it reports loaded.
        waitUntil([&] { return listState->loaded; });
        EXPECT_EQ(listState->canEdit, c.edits);
        // The list keeps its button and hides it, so visibility is what is compared. A Qt widget
        // counts as visible only when its parents are shown too, hence the show call above.
        EXPECT_EQ(listState->floatingButton()->isVisible(), c.edits);

        auto* form = new FormRoute(
            FormRoute::Fields{
                store, {}, QStringLiteral("CLIENTS"), QStringLiteral("C1"), false, nullptr, std::nullopt, false},
            window.get());
        form->resize(800, 600);
        form->show();
        MyCustomFormState* formState = form->form()->state();
        // The top bar is null at first; looking for buttons before it exists would find none,
        // whatever the role.
        waitUntil([&] { return formState->topBar() != nullptr; });
        EXPECT_EQ(formState->canEdit, c.edits);
        // Unlike the list's button, the form's buttons must be absent when editing is refused, so
        // the lookup is compared with null.
        EXPECT_EQ(formState->button(QStringLiteral("formEdit")) != nullptr, c.edits);
        EXPECT_EQ(formState->button(QStringLiteral("formDelete")) != nullptr, c.edits);
        // Both pages go before the next role is stored, so no page of an earlier role stays in the
        // window.
        delete list;
        delete form;
        processEventsFor(std::chrono::milliseconds(5));
    }
}

}  // namespace roles_test

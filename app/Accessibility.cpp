#include "app/Accessibility.h"

#include <gtk/gtk.h>

#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/window.h>

namespace {

AtkObject* Accessible(wxWindow* control) {
    if (!control || !control->GetHandle()) return nullptr;
    return gtk_widget_get_accessible(GTK_WIDGET(control->GetHandle()));
}

// A text entry or a combo's entry inside the control's widget, if any.
GtkWidget* EntryOf(GtkWidget* widget) {
    if (GTK_IS_ENTRY(widget)) return widget;
    if (GTK_IS_COMBO_BOX(widget) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(widget)))
        return gtk_bin_get_child(GTK_BIN(widget));
    return nullptr;
}

} // namespace

void SetAccessibleName(wxWindow* control, const wxString& name) {
    AtkObject* accessible = Accessible(control);
    if (accessible) atk_object_set_name(accessible, name.utf8_str().data());
    // A combo with an entry: the entry gets the focus, so it carries the name too.
    if (control && control->GetHandle()) {
        GtkWidget* widget = GTK_WIDGET(control->GetHandle());
        GtkWidget* entry = EntryOf(widget);
        if (entry && entry != widget) atk_object_set_name(gtk_widget_get_accessible(entry), name.utf8_str().data());
    }
}

void BindLabel(wxStaticText* label, wxWindow* control) {
    if (!label || !control || !label->GetHandle() || !control->GetHandle()) return;
    GtkWidget* widget = GTK_WIDGET(label->GetHandle());
    if (!GTK_IS_LABEL(widget)) return;
    GtkWidget* target = GTK_WIDGET(control->GetHandle());
    if (GtkWidget* entry = EntryOf(target)) target = entry;
    gtk_label_set_mnemonic_widget(GTK_LABEL(widget), target);
    // The name without the mnemonic marker and the trailing colon.
    wxString name = label->GetLabelText();
    name.Trim();
    if (name.EndsWith(":")) name.RemoveLast();
    atk_object_set_name(gtk_widget_get_accessible(target), name.utf8_str().data());
}

void SetLabelledBy(wxWindow* control, wxWindow* label) {
    AtkObject* target = Accessible(control);
    AtkObject* source = Accessible(label);
    if (!target || !source) return;
    atk_object_add_relationship(target, ATK_RELATION_LABELLED_BY, source);
    atk_object_add_relationship(source, ATK_RELATION_LABEL_FOR, target);
}

namespace {

void NoFocusForButtons(GtkWidget* widget, gpointer data) {
    if (GTK_IS_BUTTON(widget))
        gtk_widget_set_can_focus(widget, FALSE);
    else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), NoFocusForButtons, data);
}

} // namespace

void MakeReadOnlyChoice(wxComboBox* choice) {
    if (!choice || !choice->GetHandle()) return;
    GtkWidget* combo = GTK_WIDGET(choice->GetHandle());
    // The drop-down arrow is a second, nameless Tab stop; the keys (Alt+Down,
    // arrows) reach the list from the entry anyway.
    if (GTK_IS_CONTAINER(combo)) gtk_container_forall(GTK_CONTAINER(combo), NoFocusForButtons, nullptr);
    GtkWidget* entry = EntryOf(combo);
    if (!entry) return;
    gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
    // Not typed into, so nothing to point at: the caret would only suggest otherwise.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "entry { caret-color: transparent; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(entry), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

wxString AccessibleName(wxWindow* control) {
    AtkObject* accessible = Accessible(control);
    if (!accessible) return wxString();
    const char* name = atk_object_get_name(accessible);
    return name ? wxString::FromUTF8(name) : wxString();
}

// Declarations the window list of FormListTest.cpp reads (never compiled): each way a window
// class is written in the programs' sources, and what looks like one but is not.
#pragma once

class TForwardOnly;  // a forward declaration is no class of its own
class TPlainDialog : public QDialog {};
class TMacroDialog final
    : public kelvara::TKelvaraForm {  // a base on the next line, a final class
};
class TDerivedDialog : public TMacroDialog, private QObject {};  // a window through a class of the sources
struct TWizardOfTemplates : public QWizard, public TMixin<TMacroDialog, int> {};
class TMainWindowOfOurs : public TKelvaraMainForm {};
class TStandaloneForm : public QWidget {};  // a plain widget made to be a window, a form by its name
class TPanelWidget : public QWidget {};    // a plain widget that is no form
class TListDelegate : public QStyledItemDelegate {};
// class TCommentedDialog : public QDialog {};
/* class TBlockCommentedDialog : public QDialog {}; */
const char* kText = "class TQuotedDialog : public QDialog {";
const char* kRaw = R"(class TRawQuotedDialog : public QDialog {)";

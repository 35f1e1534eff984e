#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/sheets/file_panels.h"

namespace kesto::test {

// Answers the open and save panels with what the test chose, and records
// how they were asked; handed to the sheets in place of the desktop's.
class FakeFilePanels : public FilePanels {
  public:
    FakeFilePanels() = default;
    FakeFilePanels(const FakeFilePanels&) = delete;
    FakeFilePanels& operator=(const FakeFilePanels&) = delete;

    std::optional<std::filesystem::path> chooseFolder(QWidget*, const QString& prompt) override {
        prompts.push_back(prompt.toStdString());
        return answer;
    }
    std::optional<std::filesystem::path> openFile(QWidget*, const QString& prompt,
                                                  const QStringList&) override {
        prompts.push_back(prompt.toStdString());
        return answer;
    }
    std::optional<std::filesystem::path> saveFile(QWidget*, const QString& suggestedName,
                                                  const QStringList&) override {
        suggested.push_back(suggestedName.toStdString());
        return answer;
    }

    // What the next panel answers (none: cancelled).
    std::optional<std::filesystem::path> answer;
    std::vector<std::string> prompts;
    std::vector<std::string> suggested;
};

}  // namespace kesto::test

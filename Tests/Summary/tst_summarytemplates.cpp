/*
 * Checks how summary templates are stored, read back, migrated from older settings and edited
 * through the service. Each test has its own ServiceFixture, whose defaults hold the stored
 * values, while make() builds a service that loads them during construction. Anything a test wants
 * the service to find must therefore be stored before make(). A second make() on the same fixture
 * plays the part of a restart and sees what the first service saved. Most checks compare the list
 * in memory with the stored one, since every change has to reach both.
 */
#include "LogCapture.h"
#include "SummaryFakes.h"
#include "TestEnvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

const QString templatesKey = QStringLiteral("summaryTemplates");
const QString selectionKey = QStringLiteral("selectedTemplateID");

// The section text holds an umlaut, quotes and a line feed, so a round trip also tests the JSON
// escaping. The ids are new on each call, which keeps two templates with the same name apart.
SummaryTemplate userTemplate(const QString &name, std::optional<QString> raw = std::nullopt)
{
    return SummaryTemplate{QUuid::createUuid(), name,
                           {{QUuid::createUuid(), QStringLiteral("Über \"uns\""), QStringLiteral("i\n2"), QStringLiteral("f")}},
                           raw, false};
}

QStringList names(const QList<SummaryTemplate> &list)
{
    QStringList result;
    for (const auto &t : list)
        result.append(t.name);
    return result;
}

} // namespace

class TestSummaryTemplates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void builtInDefault()
    {
        const SummaryTemplate &standard = SummaryTemplate::builtInDefault();
        QCOMPARE(standard.name, QStringLiteral("Standard"));
        QVERIFY(standard.isBuiltIn);
        QVERIFY(!standard.rawOverride);
        // The addresses are compared: each call returns the same object, so its ids stay the same
        // within a run.
        QCOMPARE(&standard, &SummaryTemplate::builtInDefault());
        const QStringList titles{"Summary", "Decisions", "Topics", "Action Items", "Next Steps"};
        // These are UTF-8 byte counts, not character counts. They guard the instruction texts
        // against accidental edits without repeating them here; a deliberate edit needs a new
        // number.
        const QList<qsizetype> instructionBytes{93, 155, 161, 88, 56};
        QCOMPARE(standard.sections.size(), qsizetype(5));
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(standard.sections[i].title, titles[i]);
            QCOMPARE(standard.sections[i].instruction.toUtf8().size(), instructionBytes[i]);
        }
        QCOMPARE(standard.sections[3].format, QStringLiteral("Checkbox list (- [ ] Task \u2013 Person)"));
    }

    // Building the service is enough to save the default list and its selection; no setter is
    // called before the stored values are checked.
    void firstRunWithoutLegacyKeys()
    {
        ServiceFixture f;
        auto service = f.make();
        QCOMPARE(names(service->templates()), QStringList{QStringLiteral("Standard")});
        QCOMPARE(service->selectedTemplateID(), std::optional(service->templates().first().id));
        const auto stored = SummaryTemplate::decodeList(f.defaults->dataValue(templatesKey).value_or(QByteArray()));
        // QVERIFY leaves the test on failure, so the optional is not dereferenced below when
        // nothing readable was stored.
        QVERIFY(stored);
        QCOMPARE(*stored, service->templates());
        QCOMPARE(f.defaults->stringValue(selectionKey), std::optional(uuidText(service->templates().first().id)));
    }

    // The old prompt is taken over when the flag is set and the text is neither empty nor exactly
    // the legacy default. Blank text passes that test and is migrated as it is; assemble later
    // treats such a blank raw prompt as the legacy prompt.
    void legacyPromptMigration_data()
    {
        QTest::addColumn<QVariant>("useCustomPrompt"); // invalid: key absent
        QTest::addColumn<QVariant>("customPrompt");
        QTest::addColumn<bool>("migrated");
        QTest::newRow("custom prompt used") << QVariant(true) << QVariant(QStringLiteral("My own {{transcript}}")) << true;
        QTest::newRow("blank text counts") << QVariant(true) << QVariant(QStringLiteral("  ")) << true;
        QTest::newRow("flag off") << QVariant(false) << QVariant(QStringLiteral("My own")) << false;
        QTest::newRow("flag absent") << QVariant() << QVariant(QStringLiteral("My own")) << false;
        // A QVariant holding a null QString is still valid, so this row does store the key, with
        // empty text. The next row leaves the key out altogether.
        QTest::newRow("empty text") << QVariant(true) << QVariant(QString()) << false;
        QTest::newRow("text absent") << QVariant(true) << QVariant() << false;
        // The comparison is exact, so the single line feed added in the next row is enough to turn
        // the default into a custom prompt.
        QTest::newRow("default text") << QVariant(true) << QVariant(SummaryPrompt::legacyDefaultPrompt()) << false;
        QTest::newRow("default text with a trailing line feed")
            << QVariant(true) << QVariant(SummaryPrompt::legacyDefaultPrompt() + QLatin1Char('\n')) << true;
    }

    void legacyPromptMigration()
    {
        QFETCH(QVariant, useCustomPrompt);
        QFETCH(QVariant, customPrompt);
        QFETCH(bool, migrated);
        ServiceFixture f;
        if (useCustomPrompt.isValid())
            f.defaults->setBool(QStringLiteral("useCustomPrompt"), useCustomPrompt.toBool());
        if (customPrompt.isValid())
            f.defaults->setString(QStringLiteral("customPromptTemplate"), customPrompt.toString());
        auto service = f.make();
        const auto list = service->templates();
        if (migrated) {
            // The extra parentheses keep the comma inside the braces from being read as a
            // separator of macro arguments.
            QCOMPARE(names(list), (QStringList{"Standard", "My Old Template"}));
            QCOMPARE(list[1].rawOverride, std::optional(customPrompt.toString()));
            QVERIFY(list[1].sections.isEmpty());
            QVERIFY(!list[1].isBuiltIn);
            // The migrated template also becomes the selected one, so a user of a custom prompt
            // goes on getting summaries from it.
            QCOMPARE(service->selectedTemplateID(), std::optional(list[1].id));
        } else {
            QCOMPARE(names(list), QStringList{"Standard"});
        }
        // The legacy keys are only read.
        QCOMPARE(f.defaults->contains(QStringLiteral("useCustomPrompt")), useCustomPrompt.isValid());
        QCOMPARE(f.defaults->contains(QStringLiteral("customPromptTemplate")), customPrompt.isValid());
        // A stored list is read from then on; the legacy keys no longer matter.
        auto again = f.make();
        QCOMPARE(again->templates(), list);
    }

    void storedListRoundTrip()
    {
        ServiceFixture f;
        auto service = f.make();
        const SummaryTemplate raw = userTemplate(QStringLiteral("Raw \u00FC \U0001F600"), QStringLiteral("R {{transcript}}"));
        // An empty name has to survive the round trip as well.
        const SummaryTemplate plain = userTemplate(QString());
        service->setTemplates({service->templates().first(), raw, plain});
        service->setSelectedTemplateID(raw.id);
        auto reopened = f.make();
        QCOMPARE(reopened->templates(), service->templates());
        QCOMPARE(reopened->selectedTemplateID(), std::optional(raw.id));
        QCOMPARE(reopened->selectedTemplate(), raw);

        // The stored form: compact, upper-case UUIDs, no rawOverride key when there is none.
        const QByteArray json = f.defaults->dataValue(templatesKey).value();
        // The line feed inside the section's instruction is written as an escape and so does not
        // count here. The test texts themselves must not contain ": ", or this check would fail
        // for compact output too.
        QVERIFY(!json.contains('\n') && !json.contains(": "));
        const QJsonArray array = QJsonDocument::fromJson(json).array();
        QCOMPARE(array.size(), 3);
        // QUuid::toString gives lower-case digits, hence the conversion before comparing with the
        // stored upper-case form.
        QCOMPARE(array[1].toObject().value(QStringLiteral("id")).toString(), raw.id.toString(QUuid::WithoutBraces).toUpper());
        QVERIFY(array[2].toObject().contains(QStringLiteral("isBuiltIn")));
        QVERIFY(!array[2].toObject().contains(QStringLiteral("rawOverride")));
        QCOMPARE(array[1].toObject().value(QStringLiteral("rawOverride")).toString(), QStringLiteral("R {{transcript}}"));
    }

    // Reading is all or nothing: one missing field or wrong type, even inside a section, rejects
    // the whole list. Unknown keys are ignored, and the digits of an id may be in either case.
    void readingRules_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        const QByteArray id = "\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"";
        const QByteArray section = "{\"id\":\"7C9E6679-7425-40DE-944B-E07FC1F90AE7\",\"title\":\"t\",\"instruction\":\"i\",\"format\":\"f\"}";
        QTest::newRow("complete") << "[{" + id + ",\"name\":\"n\",\"sections\":[" + section + "],\"isBuiltIn\":false}]" << true;
        // A bare literal would be stored as a QString, which does not fit the QByteArray column,
        // so rows without a concatenation are wrapped explicitly.
        QTest::newRow("lower-case id and extra key") << QByteArray("[{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"name\":\"n\",\"sections\":[],\"isBuiltIn\":true,\"color\":1}]") << true;
        QTest::newRow("missing name") << "[{" + id + ",\"sections\":[],\"isBuiltIn\":false}]" << false;
        QTest::newRow("missing isBuiltIn") << "[{" + id + ",\"name\":\"n\",\"sections\":[]}]" << false;
        QTest::newRow("bad uuid") << QByteArray("[{\"id\":\"not-a-uuid\",\"name\":\"n\",\"sections\":[],\"isBuiltIn\":false}]") << false;
        QTest::newRow("section without format") << "[{" + id + ",\"name\":\"n\",\"sections\":[{\"id\":\"7C9E6679-7425-40DE-944B-E07FC1F90AE7\",\"title\":\"t\",\"instruction\":\"i\"}],\"isBuiltIn\":false}]" << false;
        // rawOverride may be absent, but when it is present it has to be a string; a number is not
        // treated as "no override".
        QTest::newRow("rawOverride of another type") << "[{" + id + ",\"name\":\"n\",\"sections\":[],\"isBuiltIn\":false,\"rawOverride\":3}]" << false;
        QTest::newRow("not JSON") << QByteArray("[{") << false;
        QTest::newRow("object, not array") << QByteArray("{}") << false;
    }

    void readingRules()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QCOMPARE(SummaryTemplate::decodeList(json).has_value(), readable);
    }

    void unreadableListIsBackedUpThenReplaced()
    {
        ServiceFixture f;
        // This is valid JSON, but sections and isBuiltIn are missing, so the list as a whole
        // cannot be decoded.
        const QByteArray broken = "[{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"name\":\"Mine\"}]";
        f.defaults->setData(templatesKey, broken);
        std::unique_ptr<LLMService> service;
        {
            // The message is logged while the service is being built, so the capture has to
            // surround make(). The service is declared outside because it is still needed
            // afterwards.
            LogCapture capture;
            service = f.make();
        }
        QCOMPARE(names(service->templates()), QStringList{"Standard"});
        // The backup holds the original bytes unchanged, so the user's templates can still be
        // recovered after the default list has taken over their key.
        QCOMPARE(f.defaults->dataValue(LLMService::templatesBackupKey), std::optional(broken));
        QVERIFY(SummaryTemplate::decodeList(f.defaults->dataValue(templatesKey).value()));
        QVERIFY(LogCapture::text().contains(QStringLiteral("could not be read")));
    }

    void emptyStoredListIsAFirstStart()
    {
        ServiceFixture f;
        f.defaults->setData(templatesKey, "[]");
        auto service = f.make();
        QCOMPARE(names(service->templates()), QStringList{"Standard"});
        QCOMPARE(SummaryTemplate::decodeList(f.defaults->dataValue(templatesKey).value())->size(), qsizetype(1));
        // An empty list was read without error and holds nothing to lose, so no backup is written,
        // unlike for an unreadable one.
        QVERIFY(!f.defaults->contains(LLMService::templatesBackupKey));
    }

    // A stored selection that matches no template, or is no UUID at all, falls back to the first
    // template. Loading corrects this in memory only; the stored value stays until something
    // assigns a selection.
    void staleSelection()
    {
        ServiceFixture f;
        const SummaryTemplate a = userTemplate(QStringLiteral("A"));
        const SummaryTemplate b = userTemplate(QStringLiteral("B"));
        f.defaults->setData(templatesKey, SummaryTemplate::encodeList({a, b}));
        const QString missing = uuidText(QUuid::createUuid());
        f.defaults->setString(selectionKey, missing);
        auto service = f.make();
        QCOMPARE(service->selectedTemplateID(), std::optional(a.id));
        QCOMPARE(f.defaults->stringValue(selectionKey), std::optional(missing));
        f.defaults->setString(selectionKey, QStringLiteral("garbage"));
        QCOMPARE(f.make()->selectedTemplateID(), std::optional(a.id));
    }

    void assignmentsWriteEveryTime()
    {
        ServiceFixture f;
        auto service = f.make();
        QSignalSpy templatesSpy(service.get(), &LLMService::templatesChanged);
        QSignalSpy selectionSpy(service.get(), &LLMService::selectedTemplateIDChanged);
        // With both keys gone, finding them again after the assignments proves that equal values
        // are written too. The signals follow another rule and are sent only when the value
        // differs, so both spies stay at zero.
        f.defaults->remove(templatesKey);
        f.defaults->remove(selectionKey);
        service->setTemplates(service->templates());
        service->setSelectedTemplateID(service->selectedTemplateID());
        QVERIFY(f.defaults->contains(templatesKey));
        QVERIFY(f.defaults->contains(selectionKey));
        QCOMPARE(templatesSpy.count(), 0);
        QCOMPARE(selectionSpy.count(), 0);

        // Having no selection is stored as a missing key, not as an empty string.
        // selectedTemplate() then returns the first template, so callers still get one to work
        // with.
        service->setSelectedTemplateID(std::nullopt);
        QVERIFY(!f.defaults->contains(selectionKey));
        QCOMPARE(selectionSpy.count(), 1);
        QCOMPARE(service->selectedTemplate(), service->templates().first());

        // An edit in place is saved and always announced.
        service->editTemplates([](QList<SummaryTemplate> &list) { list[0].name = QStringLiteral("Renamed"); });
        QCOMPARE(templatesSpy.count(), 1);
        QCOMPARE(SummaryTemplate::decodeList(f.defaults->dataValue(templatesKey).value())->first().name, QStringLiteral("Renamed"));

        // With an empty list there is no first template either, and the built-in default is the
        // last resort.
        service->setTemplates({});
        QCOMPARE(service->selectedTemplate(), SummaryTemplate::builtInDefault());
    }

    void operations()
    {
        ServiceFixture f;
        auto service = f.make();
        const QUuid standardId = service->templates().first().id;

        // The only template, the built-in one and an unknown id cannot be deleted.
        service->deleteTemplate(standardId);
        QCOMPARE(service->templates().size(), qsizetype(1));

        // A new template is appended and selected at once, and starts without sections or a raw
        // prompt. In assemble, such a template is given the built-in sections.
        const SummaryTemplate added = service->addTemplate(QStringLiteral("Retro"));
        QCOMPARE(service->selectedTemplateID(), std::optional(added.id));
        QCOMPARE(names(service->templates()), (QStringList{"Standard", "Retro"}));
        QVERIFY(added.sections.isEmpty() && !added.rawOverride && !added.isBuiltIn);
        service->deleteTemplate(standardId);
        service->deleteTemplate(QUuid::createUuid());
        QCOMPARE(service->templates().size(), qsizetype(2));

        // The copy takes over the sections but not the built-in mark, so it can be deleted. It
        // goes to the end of the list and is selected.
        const auto copy = service->duplicateTemplate(standardId);
        QVERIFY(copy);
        QCOMPARE(copy->name, QStringLiteral("Standard Copy"));
        QVERIFY(!copy->isBuiltIn);
        QCOMPARE(copy->sections, service->templates().first().sections);
        QCOMPARE(service->templates().last(), *copy);
        QCOMPARE(service->selectedTemplateID(), std::optional(copy->id));
        // This copy of the copy is selected in turn, so it is the one that selectedBefore refers
        // to below. The list is now Standard, Retro, Standard Copy, Standard Copy Copy.
        QCOMPARE(service->duplicateTemplate(copy->id)->name, QStringLiteral("Standard Copy Copy"));
        QVERIFY(!service->duplicateTemplate(QUuid::createUuid()));

        // Deleting an unselected template keeps the selection; deleting the selected one
        // selects the first.
        const auto selectedBefore = service->selectedTemplateID();
        service->deleteTemplate(added.id);
        QCOMPARE(service->selectedTemplateID(), selectedBefore);
        service->deleteTemplate(*selectedBefore);
        QCOMPARE(service->selectedTemplateID(), std::optional(standardId));
        QCOMPARE(names(service->templates()), (QStringList{"Standard", "Standard Copy"}));

        // Reset restores the built-in sections only, and only for the built-in template.
        service->editTemplates([](QList<SummaryTemplate> &list) {
            list[0].name = QStringLiteral("Edited");
            list[0].sections.removeLast();
            list[1].sections.clear();
        });
        // The second entry is the user's copy, whose sections were just cleared. The call has to
        // leave them empty instead of filling in the built-in ones.
        service->resetBuiltInTemplate(service->templates()[1].id);
        QVERIFY(service->templates()[1].sections.isEmpty());
        service->resetBuiltInTemplate(standardId);
        QCOMPARE(service->templates()[0].sections, SummaryTemplate::builtInDefault().sections);
        QCOMPARE(service->templates()[0].name, QStringLiteral("Edited"));

        // Every operation left the stored list equal to the one in memory.
        QCOMPARE(*SummaryTemplate::decodeList(f.defaults->dataValue(templatesKey).value()), service->templates());
        // The deletion that fell back to the first template also saved that choice, so a restart
        // would select the same template.
        QCOMPARE(f.defaults->stringValue(selectionKey), std::optional(uuidText(standardId)));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSummaryTemplates)
#include "tst_summarytemplates.moc"

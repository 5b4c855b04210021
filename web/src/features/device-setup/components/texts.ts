// The tab's own sentences; labels shared with the rest of the application come from the dictionary.

export const TEXT = {
  ru: {
    tab: 'Устройства',
    setupHelp: 'Как настроить',
    setupHelpCable: 'Если процессора нет в списке, проверьте USB-кабель и нажмите «Обновить».',
    setupHelpVirtual:
      'Для плагина нужен виртуальный MIDI-порт. На macOS создайте его в «Настройке Audio-MIDI» → MIDI-студия → Драйвер IAC. На Windows — в loopMIDI. Выберите порт здесь и на входе плагина.',
    addDevice: 'Добавить устройство',
    noOutputs: 'MIDI-выходы не найдены',
    newDevice: 'Новое устройство',
    choosePort: 'Выберите порт',
    deviceModel: 'Модель устройства',
    howToSwitch: 'Как переключать пресеты',
    rackNote: 'Стойка недоступна: переключение идёт напрямую через MIDI.',
    testPreset: 'Пресет для проверки',
    test: 'Проверить',
    sending: 'Отправляю…',
    sceneCc: 'CC выбора сцены',
    saveDevice: 'Сохранить устройство',
    needsPort: 'Включите устройство и выберите MIDI-порт.',
    portDisconnected: 'Порт не подключён. Проверьте кабель и обновите список.',
    sent: 'Команда отправлена. Пресет переключился?',
    yes: 'Да, переключился',
    no: 'Не переключился',
    confirmed: 'Отлично, переключение проверено.',
    notChanged:
      'Проверьте MIDI-вход и канал на устройстве. Если номер отличается на 1, измените нумерацию в дополнительных настройках.',
    silentHelpTitle: 'О пресете тишины',
    silentHelp:
      'В дополнительных настройках каждого плагина укажите пресет без звука. При активности одного, остальные переключаются на пресет без звука.',
    silenceOthers: 'Глушить остальные устройства при переключении',
    settingsNotSaved: 'Настройки Mixo не сохранены',
    parametersRejected:
      'Не удалось восстановить параметры Mixo: плагин или список его параметров изменился. Проверьте звук перед выступлением.',
    fullStatePending: 'Внутренние данные плагина изменились',
  },
  en: {
    tab: 'Devices',
    setupHelp: 'Setup help',
    setupHelpCable: 'If the processor is missing, check its USB cable and click Refresh.',
    setupHelpVirtual:
      'A plugin needs a virtual MIDI port. On macOS, create one in Audio MIDI Setup → MIDI Studio → IAC Driver. On Windows, use loopMIDI. Select this port here and in the plugin input.',
    addDevice: 'Add device',
    noOutputs: 'No MIDI outputs found',
    newDevice: 'New device',
    choosePort: 'Choose a port',
    deviceModel: 'Device model',
    howToSwitch: 'How to switch presets',
    rackNote: 'Rack unavailable: switching currently uses direct MIDI.',
    testPreset: 'Test preset',
    test: 'Test',
    sending: 'Sending…',
    sceneCc: 'Scene Select CC',
    saveDevice: 'Save device',
    needsPort: 'Enable the device and choose a MIDI port.',
    portDisconnected: 'Port disconnected. Check the cable and refresh.',
    sent: 'Command sent. Did the preset change?',
    yes: 'Yes, it changed',
    no: 'It did not change',
    confirmed: 'Preset switching confirmed.',
    notChanged: 'Check the device MIDI input and channel. If the number differs by 1, change numbering in advanced settings.',
    silentHelpTitle: 'About silent presets',
    silentHelp:
      'Set a silent preset in each plugin’s advanced settings. When one is active, the others switch to their silent presets.',
    silenceOthers: 'Silence other devices when switching',
    settingsNotSaved: 'Mixo settings were not saved',
    parametersRejected:
      'Mixo parameters could not be restored: the plug-in or its parameter layout changed. Check the sound before performing.',
    fullStatePending: 'Internal plug-in data changed',
  },
};

export type Texts = (typeof TEXT)['ru'];

export function deviceTabTitle(lang: 'ru' | 'en'): string {
  return TEXT[lang].tab;
}

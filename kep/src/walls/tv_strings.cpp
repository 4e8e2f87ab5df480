#include "walls/tv_strings.h"

#include <array>
#include <utility>

namespace kep {

namespace {

constexpr std::size_t kKeys = 12;
constexpr std::array<std::string_view, kKeys> kKeyNames = {
    "tvWallReconnecting",  "tvWallSignInRefused", "tvWallNoSignal",     "tvClockPattern",
    "tvCardScanPrompt",    "tvCardScanBody",      "tvCardWakeSubtitle", "tvCardWakeBody",
    "tvCardSetupHeadline", "tvCardSetupSubtitle", "tvCardSetupBody",    "tvCardSetupBodyBrowser"};

struct Language {
  std::string_view code;
  std::string_view locale;
  std::array<std::string_view, kKeys> texts;
};

// Every language has every key, in the order of kKeyNames; the table is in ascending order of code.
constexpr std::array<Language, 10> kTable = {{
    {"ar",
     "ar_SA",
     {"جارٍ إعادة الاتصال", "تم رفض تسجيل الدخول", "لا توجد إشارة", "%A %-d %b  ·  %H:%M:%S",
      "وجّه كاميرا هاتفك نحو الرمز لإعداده", "امسح الرمز باستخدام تطبيق Norvalight أو بكاميرا هاتفك.",
      "جارٍ تشغيل الجدار", "كانت هذه الشاشة في وضع السكون. ستظهر الكاميرات بمجرد أن تستجيب.", "جارٍ إعداد هذا الـ Hub",
      "تابع في تطبيق Norvalight", "اختر مكان حفظ التسجيلات لإنهاء الإعداد.",
      "أو افتح هذا العنوان في متصفح. اختر مكان حفظ التسجيلات لإنهاء الإعداد."}},
    {"de",
     "de_DE",
     {"VERBINDE ERNEUT", "ANMELDUNG ABGELEHNT", "KEIN SIGNAL", "%a, %-d. %b  ·  %H:%M:%S",
      "Richten Sie die Kamera Ihres Telefons auf den Code, um es einzurichten",
      "Mit der Norvalight-App scannen oder mit der Kamera Ihres Telefons.", "Die Wand wird gestartet",
      "Dieser Bildschirm hat geschlafen. Die Kameras erscheinen, sobald er antwortet.", "Dieser Hub wird eingerichtet",
      "Weiter in der Norvalight-App", "Wählen Sie, wohin Aufnahmen gehen, um die Einrichtung abzuschließen.",
      "Oder öffnen Sie diese Adresse in einem Browser. Wählen Sie, wohin Aufnahmen gehen, um die Einrichtung "
      "abzuschließen."}},
    {"en",
     "en_US",
     {"RECONNECTING", "SIGN-IN REFUSED", "NO SIGNAL", "%a, %b %d  ·  %-I:%M:%S %p",
      "Point your phone's camera at the code to set it up", "Scan with the Norvalight app, or with your phone camera.",
      "Starting the wall", "This screen was asleep. The cameras appear as soon as it answers.", "Setting up this Hub",
      "Continue in the Norvalight app", "Choose where recordings go to finish setting up.",
      "Or open that address in a browser. Choose where recordings go to finish setting up."}},
    {"es",
     "es_ES",
     {"RECONECTANDO", "INICIO DE SESIÓN RECHAZADO", "SIN SEÑAL", "%a, %-d %b  ·  %H:%M:%S",
      "Apunta la cámara de tu teléfono al código para configurarlo",
      "Escanea con la app Norvalight o con la cámara de tu teléfono.", "Iniciando el mural",
      "Esta pantalla estaba en reposo. Las cámaras aparecerán en cuanto responda.", "Configurando este Hub",
      "Continúa en la app Norvalight", "Elige dónde se guardan las grabaciones para terminar la configuración.",
      "O abre esa dirección en un navegador. Elige dónde se guardan las grabaciones para terminar la "
      "configuración."}},
    {"fr",
     "fr_FR",
     {"RECONNEXION", "CONNEXION REFUSÉE", "PAS DE SIGNAL", "%a %-d %b  ·  %H:%M:%S",
      "Pointez l'appareil photo de votre téléphone vers le code pour le configurer",
      "Scannez avec l'app Norvalight ou avec l'appareil photo de votre téléphone.", "Démarrage du mur",
      "Cet écran était en veille. Les caméras apparaîtront dès qu'il répondra.", "Configuration de ce Hub",
      "Continuez dans l'app Norvalight", "Choisissez où vont les enregistrements pour terminer la configuration.",
      "Ou ouvrez cette adresse dans un navigateur. Choisissez où vont les enregistrements pour terminer la "
      "configuration."}},
    {"hi",
     "hi_IN",
     {"फिर से जुड़ रहा है", "साइन-इन अस्वीकृत", "कोई सिग्नल नहीं", "%a, %-d %b  ·  %H:%M:%S",
      "सेट अप करने के लिए अपने फ़ोन का कैमरा कोड की ओर करें", "Norvalight ऐप से या अपने फ़ोन के कैमरे से स्कैन करें।", "वॉल शुरू हो रही है",
      "यह स्क्रीन स्लीप में थी। जवाब देते ही कैमरे दिखाई देंगे।", "यह Hub सेट अप हो रहा है", "Norvalight ऐप में जारी रखें",
      "सेटअप पूरा करने के लिए चुनें कि रिकॉर्डिंग कहाँ जाएँ।",
      "या उस पते को ब्राउज़र में खोलें। सेटअप पूरा करने के लिए चुनें कि रिकॉर्डिंग कहाँ जाएँ।"}},
    {"ja",
     "ja_JP",
     {"再接続中", "サインインが拒否されました", "信号なし", "%-m月%-d日(%a)  ·  %H:%M:%S",
      "スマートフォンのカメラをコードに向けて設定してください",
      "Norvalight アプリ、またはスマートフォンのカメラでスキャンしてください。", "ウォールを起動しています",
      "この画面はスリープ中でした。応答するとすぐにカメラが表示されます。", "この Hub を設定しています",
      "Norvalight アプリで続けてください", "録画の保存先を選ぶと設定が完了します。",
      "または、そのアドレスをブラウザーで開いてください。録画の保存先を選ぶと設定が完了します。"}},
    {"ko",
     "ko_KR",
     {"다시 연결 중", "로그인 거부됨", "신호 없음", "%-m월 %-d일 (%a)  ·  %H:%M:%S",
      "설정하려면 휴대폰 카메라를 코드에 비추세요", "Norvalight 앱이나 휴대폰 카메라로 스캔하세요.", "월을 시작하는 중",
      "이 화면은 절전 상태였습니다. 응답하는 즉시 카메라가 표시됩니다.", "이 Hub를 설정하는 중",
      "Norvalight 앱에서 계속하세요", "녹화 저장 위치를 선택하면 설정이 완료됩니다.",
      "또는 브라우저에서 해당 주소를 여세요. 녹화 저장 위치를 선택하면 설정이 완료됩니다."}},
    {"th",
     "th_TH",
     {"กำลังเชื่อมต่อใหม่", "การลงชื่อเข้าใช้ถูกปฏิเสธ", "ไม่มีสัญญาณ", "%a %-d %b  ·  %H:%M:%S", "หันกล้องโทรศัพท์ของคุณไปที่รหัสเพื่อตั้งค่า",
      "สแกนด้วยแอป Norvalight หรือด้วยกล้องโทรศัพท์ของคุณ", "กำลังเริ่มวอลล์", "หน้าจอนี้อยู่ในโหมดพัก กล้องจะปรากฏทันทีที่หน้าจอตอบสนอง",
      "กำลังตั้งค่า Hub นี้", "ดำเนินการต่อในแอป Norvalight", "เลือกที่เก็บการบันทึกเพื่อตั้งค่าให้เสร็จสิ้น",
      "หรือเปิดที่อยู่นั้นในเบราว์เซอร์ เลือกที่เก็บการบันทึกเพื่อตั้งค่าให้เสร็จสิ้น"}},
    {"zh",
     "zh_CN",
     {"正在重新连接", "登录被拒绝", "无信号", "%-m月%-d日 周%a  ·  %H:%M:%S", "将手机摄像头对准二维码即可设置",
      "使用 Norvalight 应用或手机相机扫描。", "正在启动视频墙",
      "此屏幕处于休眠状态。屏幕一有响应，摄像头画面就会出现。", "正在设置此 Hub", "请在 Norvalight 应用中继续",
      "选择录像的保存位置即可完成设置。", "或在浏览器中打开该地址。选择录像的保存位置即可完成设置。"}},
}};

const Language* find(std::string_view code) {
  for (const auto& l : kTable)
    if (l.code == code) return &l;
  return nullptr;
}

}  // namespace

TvStrings TvStrings::forLanguage(std::string_view language) {
  return TvStrings(find(language) ? std::string(language) : std::string("en"));
}

const std::vector<std::string>& TvStrings::languages() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    for (const auto& l : kTable) v.emplace_back(l.code);
    return v;
  }();
  return codes;
}

std::string TvStrings::lookup(std::string_view key) const {
  for (std::size_t i = 0; i < kKeys; ++i) {
    if (kKeyNames[i] != key) continue;
    const Language* l = find(language_);
    if (!l || l->texts[i].empty()) l = find("en");
    return std::string(l->texts[i]);
  }
  return {};
}

nlohmann::ordered_json TvStrings::labels() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (language_ == "en") return j;
  j["labels"] = {{"reconnecting", reconnecting()},
                 {"noSignal", noSignal()},
                 {"signInRefused", signInRefused()},
                 {"scanPrompt", scanPrompt()},
                 {"clock", lookup("tvClockPattern")}};
  if (const Language* l = find(language_); l && !l->locale.empty()) j["locale"] = std::string(l->locale);
  return j;
}

}  // namespace kep

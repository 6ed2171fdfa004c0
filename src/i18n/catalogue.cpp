// Every text the player sees, in the eleven languages (UTF-8 source).
// Each table lists the keys in the English order, with the English placeholders and line
// feeds. No text contains an "update_complete" text, so no other status reads as a
// finished update. "{reason}" in update_failed is the failure's own text, not translated,
// except for the refused lists' list_older_msg and list_expired_msg and the failed self-update's
// patcher_update_failed_msg, written to stand there ("{reason}" in the last one is the
// worker's own text).

#include "i18n/i18n.h"

namespace k9 {

namespace {

Table czech() {
    return {
        {"news_title", "Oznámení"},
        {"news_loading", "Načítání oznámení..."},
        {"news_unavailable", "Oznámení nejsou momentálně k dispozici."},
        {"start_game", "Spustit hru"},
        {"updating", "Aktualizace..."},
        {"discord_join", "Připojte se na náš Discord"},
        {"tip_site", "Webové stránky"},
        {"tip_register", "Registrace"},
        {"tip_folder", "Otevřít složku hry"},
        {"tip_settings", "Nastavení"},
        {"tip_minimize", "Minimalizovat"},
        {"tip_close", "Zavřít"},
        {"file_label", "Soubor"},
        {"total_label", "Celkem"},
        {"update_complete", "Aktualizace dokončena"},
        {"checking", "Kontrola souborů..."},
        {"config_title", "Konfigurace"},
        {"config_missing", "config.exe nebyl nalezen:\n{path}"},
        {"launch_error_title", "Chyba spuštění"},
        {"exe_missing", "Spustitelný soubor nebyl nalezen:\n{path}"},
        {"admin_launch_failed", "Hru nelze spustit jako správce."},
        {"permission_title", "Vyžadováno oprávnění"},
        {"permission_msg", "K zápisu do tohoto umístění jsou vyžadována oprávnění správce."},
        {"game_running_msg",
         "Hra je spuštěná; počet souborů k aktualizaci: {n}.\n"
         "Aktualizaci nelze provést, dokud je hra spuštěná.\n"
         "\n"
         "Zavřít hru a pokračovat v aktualizaci?"},
        {"kill_game_btn", "Zavřít hru a aktualizovat"},
        {"wait_game_btn", "Zavřu ji, počkejte"},
        {"closing_game_msg", "Zavírání hry..."},
        {"waiting_game_msg", "Aktualizace začne po zavření hry..."},
        {"files_failed_msg", "Nelze aktualizovat soubory (počet: {n}). Zavřete hru a restartujte patcher."},
        {"update_failed", "Nelze zkontrolovat aktualizace: {reason}"},
        {"retry_update", "Znovu zkontrolovat aktualizace"},
        {"verify_files", "Ověřit herní soubory"},
        {"list_older_msg", "server poslal starší seznam aktualizací"},
        {"list_expired_msg", "platnost seznamu aktualizací vypršela"},
        {"patcher_update_failed_msg", "patcher se nepodařilo aktualizovat: {reason}"},
        {"patching", "aktualizace"},
    };
}

Table english() {
    return {
        {"news_title", "Announcements"},
        {"news_loading", "Loading announcements..."},
        {"news_unavailable", "Announcements are currently unavailable."},
        {"start_game", "Start Game"},
        {"updating", "Updating..."},
        {"discord_join", "Join our Discord"},
        {"tip_site", "Website"},
        {"tip_register", "Register"},
        {"tip_folder", "Open game folder"},
        {"tip_settings", "Settings"},
        {"tip_minimize", "Minimize"},
        {"tip_close", "Close"},
        {"file_label", "File"},
        {"total_label", "Total"},
        {"update_complete", "Update complete"},
        {"checking", "Checking files..."},
        {"config_title", "Config"},
        {"config_missing", "config.exe not found:\n{path}"},
        {"launch_error_title", "Launch Error"},
        {"exe_missing", "Executable not found:\n{path}"},
        {"admin_launch_failed", "Could not start as administrator."},
        {"permission_title", "Permission Required"},
        {"permission_msg", "Administrator privileges are required to write to this location."},
        {"game_running_msg",
         "The game is running; {n} file(s) need to be updated.\n"
         "The update cannot be applied while the game is running.\n"
         "\n"
         "Close the game and continue the update?"},
        {"kill_game_btn", "Close game and update"},
        {"wait_game_btn", "I will close it, wait"},
        {"closing_game_msg", "Closing the game..."},
        {"waiting_game_msg", "The update will start once the game is closed..."},
        {"files_failed_msg", "{n} file(s) could not be updated. Close the game and restart the patcher."},
        {"update_failed", "Could not check for updates: {reason}"},
        {"retry_update", "Check for updates again"},
        {"verify_files", "Verify game files"},
        {"list_older_msg", "the server sent an older patch list"},
        {"list_expired_msg", "the patch list has expired"},
        {"patcher_update_failed_msg", "could not update the patcher: {reason}"},
        {"patching", "patching"},
    };
}

// French: a plain blank before ":", ";" and "?"; elisions with the typographic apostrophe.
Table french() {
    return {
        {"news_title", "Annonces"},
        {"news_loading", "Chargement des annonces..."},
        {"news_unavailable", "Les annonces sont actuellement indisponibles."},
        {"start_game", "Lancer le jeu"},
        {"updating", "Mise à jour..."},
        {"discord_join", "Rejoignez notre Discord"},
        {"tip_site", "Site web"},
        {"tip_register", "S’inscrire"},
        {"tip_folder", "Ouvrir le dossier du jeu"},
        {"tip_settings", "Paramètres"},
        {"tip_minimize", "Réduire"},
        {"tip_close", "Fermer"},
        {"file_label", "Fichier"},
        {"total_label", "Total"},
        {"update_complete", "Mise à jour terminée"},
        {"checking", "Vérification des fichiers..."},
        {"config_title", "Configuration"},
        {"config_missing", "config.exe introuvable :\n{path}"},
        {"launch_error_title", "Erreur de lancement"},
        {"exe_missing", "Exécutable introuvable :\n{path}"},
        {"admin_launch_failed", "Impossible de lancer le jeu en tant qu’administrateur."},
        {"permission_title", "Autorisation requise"},
        {"permission_msg", "Des droits d’administrateur sont nécessaires pour écrire à cet emplacement."},
        {"game_running_msg",
         "Le jeu est en cours d’exécution ; {n} fichier(s) à mettre à jour.\n"
         "La mise à jour ne peut pas être appliquée tant que le jeu est lancé.\n"
         "\n"
         "Fermer le jeu et poursuivre la mise à jour ?"},
        {"kill_game_btn", "Fermer le jeu et mettre à jour"},
        {"wait_game_btn", "Je le fermerai, patientez"},
        {"closing_game_msg", "Fermeture du jeu..."},
        {"waiting_game_msg", "La mise à jour commencera une fois le jeu fermé..."},
        {"files_failed_msg",
         "La mise à jour de {n} fichier(s) n’a pas abouti. Fermez le jeu et redémarrez le patcher."},
        {"update_failed", "Impossible de vérifier les mises à jour : {reason}"},
        {"retry_update", "Vérifier à nouveau les mises à jour"},
        {"verify_files", "Vérifier les fichiers du jeu"},
        {"list_older_msg", "le serveur a envoyé une ancienne liste"},
        {"list_expired_msg", "la liste des mises à jour a expiré"},
        {"patcher_update_failed_msg", "impossible de mettre à jour le patcher : {reason}"},
        {"patching", "mise à jour"},
    };
}

Table german() {
    return {
        {"news_title", "Ankündigungen"},
        {"news_loading", "Ankündigungen werden geladen..."},
        {"news_unavailable", "Ankündigungen sind derzeit nicht verfügbar."},
        {"start_game", "Spiel starten"},
        {"updating", "Aktualisierung..."},
        {"discord_join", "Tritt unserem Discord bei"},
        {"tip_site", "Website"},
        {"tip_register", "Registrieren"},
        {"tip_folder", "Spielordner öffnen"},
        {"tip_settings", "Einstellungen"},
        {"tip_minimize", "Minimieren"},
        {"tip_close", "Schließen"},
        {"file_label", "Datei"},
        {"total_label", "Gesamt"},
        {"update_complete", "Update abgeschlossen"},
        {"checking", "Dateien werden geprüft..."},
        {"config_title", "Konfiguration"},
        {"config_missing", "config.exe nicht gefunden:\n{path}"},
        {"launch_error_title", "Startfehler"},
        {"exe_missing", "Programmdatei nicht gefunden:\n{path}"},
        {"admin_launch_failed", "Das Spiel konnte nicht als Administrator gestartet werden."},
        {"permission_title", "Berechtigung erforderlich"},
        {"permission_msg", "Zum Schreiben an diesen Speicherort sind Administratorrechte erforderlich."},
        {"game_running_msg",
         "Das Spiel läuft; zu aktualisierende Dateien: {n}.\n"
         "Das Update kann nicht installiert werden, solange das Spiel läuft.\n"
         "\n"
         "Spiel schließen und das Update fortsetzen?"},
        {"kill_game_btn", "Spiel schließen und aktualisieren"},
        {"wait_game_btn", "Ich schließe es selbst"},
        {"closing_game_msg", "Spiel wird geschlossen..."},
        {"waiting_game_msg", "Das Update beginnt, sobald das Spiel geschlossen ist..."},
        {"files_failed_msg",
         "Aktualisierung von {n} Datei(en) fehlgeschlagen. Schließe das Spiel und starte den Patcher neu."},
        {"update_failed", "Suche nach Updates fehlgeschlagen: {reason}"},
        {"retry_update", "Erneut nach Updates suchen"},
        {"verify_files", "Spieldateien überprüfen"},
        {"list_older_msg", "Der Server lieferte eine ältere Liste"},
        {"list_expired_msg", "Die Update-Liste ist abgelaufen"},
        {"patcher_update_failed_msg", "Der Patcher konnte nicht aktualisiert werden: {reason}"},
        {"patching", "wird aktualisiert"},
    };
}

Table hungarian() {
    return {
        {"news_title", "Bejelentések"},
        {"news_loading", "Bejelentések betöltése..."},
        {"news_unavailable", "A bejelentések jelenleg nem érhetők el."},
        {"start_game", "Játék indítása"},
        {"updating", "Frissítés..."},
        {"discord_join", "Csatlakozz a Discordunkhoz"},
        {"tip_site", "Weboldal"},
        {"tip_register", "Regisztráció"},
        {"tip_folder", "Játékmappa megnyitása"},
        {"tip_settings", "Beállítások"},
        {"tip_minimize", "Kis méret"},
        {"tip_close", "Bezárás"},
        {"file_label", "Fájl"},
        {"total_label", "Összesen"},
        {"update_complete", "Frissítés kész"},
        {"checking", "Fájlok ellenőrzése..."},
        {"config_title", "Konfiguráció"},
        {"config_missing", "A config.exe nem található:\n{path}"},
        {"launch_error_title", "Indítási hiba"},
        {"exe_missing", "A futtatható fájl nem található:\n{path}"},
        {"admin_launch_failed", "Nem sikerült rendszergazdaként elindítani a játékot."},
        {"permission_title", "Jogosultság szükséges"},
        {"permission_msg", "Ide csak rendszergazdai jogosultsággal lehet írni."},
        {"game_running_msg",
         "A játék fut; {n} fájlt frissíteni kell.\n"
         "A frissítés nem telepíthető, amíg a játék fut.\n"
         "\n"
         "Bezárod a játékot, és folytatod a frissítést?"},
        {"kill_game_btn", "Játék bezárása és frissítés"},
        {"wait_game_btn", "Bezárom, várj"},
        {"closing_game_msg", "A játék bezárása..."},
        {"waiting_game_msg", "A frissítés a játék bezárása után indul..."},
        {"files_failed_msg", "{n} fájlt nem sikerült frissíteni. Zárd be a játékot, és indítsd újra a patchert."},
        {"update_failed", "Nem sikerült ellenőrizni a frissítéseket: {reason}"},
        {"retry_update", "Frissítések újbóli ellenőrzése"},
        {"verify_files", "Játékfájlok ellenőrzése"},
        {"list_older_msg", "a szerver régebbi frissítési listát küldött"},
        {"list_expired_msg", "a frissítési lista lejárt"},
        {"patcher_update_failed_msg", "nem sikerült frissíteni a patchert: {reason}"},
        {"patching", "frissítés"},
    };
}

// Italian: elisions with the typographic apostrophe, in two texts only.
Table italian() {
    return {
        {"news_title", "Annunci"},
        {"news_loading", "Caricamento degli annunci..."},
        {"news_unavailable", "Gli annunci non sono al momento disponibili."},
        {"start_game", "Avvia gioco"},
        {"updating", "Aggiornamento..."},
        {"discord_join", "Unisciti al nostro Discord"},
        {"tip_site", "Sito web"},
        {"tip_register", "Registrati"},
        {"tip_folder", "Apri la cartella del gioco"},
        {"tip_settings", "Impostazioni"},
        {"tip_minimize", "Riduci a icona"},
        {"tip_close", "Chiudi"},
        {"file_label", "File"},
        {"total_label", "Totale"},
        {"update_complete", "Aggiornamento completato"},
        {"checking", "Controllo dei file..."},
        {"config_title", "Configurazione"},
        {"config_missing", "config.exe non trovato:\n{path}"},
        {"launch_error_title", "Errore di avvio"},
        {"exe_missing", "Eseguibile non trovato:\n{path}"},
        {"admin_launch_failed", "Impossibile avviare il gioco come amministratore."},
        {"permission_title", "Autorizzazione richiesta"},
        {"permission_msg", "Per scrivere in questa posizione sono necessari i privilegi di amministratore."},
        {"game_running_msg",
         "Il gioco è in esecuzione; file da aggiornare: {n}.\n"
         "L’aggiornamento non può essere installato mentre il gioco è in esecuzione.\n"
         "\n"
         "Chiudere il gioco e continuare l’aggiornamento?"},
        {"kill_game_btn", "Chiudi il gioco e aggiorna"},
        {"wait_game_btn", "Lo chiudo io, attendi"},
        {"closing_game_msg", "Chiusura del gioco..."},
        {"waiting_game_msg", "L’aggiornamento inizierà dopo la chiusura del gioco..."},
        {"files_failed_msg", "Impossibile aggiornare {n} file. Chiudi il gioco e riavvia il patcher."},
        {"update_failed", "Impossibile controllare gli aggiornamenti: {reason}"},
        {"retry_update", "Controlla di nuovo gli aggiornamenti"},
        {"verify_files", "Verifica i file di gioco"},
        {"list_older_msg", "il server ha inviato una lista vecchia"},
        {"list_expired_msg", "la lista degli aggiornamenti è scaduta"},
        {"patcher_update_failed_msg", "impossibile aggiornare il patcher: {reason}"},
        {"patching", "aggiornamento"},
    };
}

Table polish() {
    return {
        {"news_title", "Ogłoszenia"},
        {"news_loading", "Wczytywanie ogłoszeń..."},
        {"news_unavailable", "Ogłoszenia są obecnie niedostępne."},
        {"start_game", "Uruchom grę"},
        {"updating", "Aktualizowanie..."},
        {"discord_join", "Dołącz do naszego Discorda"},
        {"tip_site", "Strona internetowa"},
        {"tip_register", "Zarejestruj się"},
        {"tip_folder", "Otwórz folder gry"},
        {"tip_settings", "Ustawienia"},
        {"tip_minimize", "Minimalizuj"},
        {"tip_close", "Zamknij"},
        {"file_label", "Plik"},
        {"total_label", "Razem"},
        {"update_complete", "Aktualizacja zakończona"},
        {"checking", "Sprawdzanie plików..."},
        {"config_title", "Konfiguracja"},
        {"config_missing", "Nie znaleziono config.exe:\n{path}"},
        {"launch_error_title", "Błąd uruchamiania"},
        {"exe_missing", "Nie znaleziono pliku wykonywalnego:\n{path}"},
        {"admin_launch_failed", "Nie udało się uruchomić gry jako administrator."},
        {"permission_title", "Wymagane uprawnienia"},
        {"permission_msg", "Zapis w tej lokalizacji wymaga uprawnień administratora."},
        {"game_running_msg",
         "Gra jest uruchomiona; liczba plików do aktualizacji: {n}.\n"
         "Nie można zastosować aktualizacji, gdy gra jest uruchomiona.\n"
         "\n"
         "Zamknąć grę i kontynuować aktualizację?"},
        {"kill_game_btn", "Zamknij grę i zaktualizuj"},
        {"wait_game_btn", "Zamknę ją, poczekaj"},
        {"closing_game_msg", "Zamykanie gry..."},
        {"waiting_game_msg", "Aktualizacja rozpocznie się po zamknięciu gry..."},
        {"files_failed_msg",
         "Nie udało się zaktualizować plików: {n}. Zamknij grę i uruchom patcher ponownie."},
        {"update_failed", "Nie udało się sprawdzić aktualizacji: {reason}"},
        {"retry_update", "Sprawdź aktualizacje ponownie"},
        {"verify_files", "Sprawdź pliki gry"},
        {"list_older_msg", "serwer przesłał starszą listę aktualizacji"},
        {"list_expired_msg", "lista aktualizacji wygasła"},
        {"patcher_update_failed_msg", "nie udało się zaktualizować patchera: {reason}"},
        {"patching", "aktualizowanie"},
    };
}

Table portuguese() {
    return {
        {"news_title", "Anúncios"},
        {"news_loading", "Carregando anúncios..."},
        {"news_unavailable", "Os anúncios estão indisponíveis no momento."},
        {"start_game", "Iniciar jogo"},
        {"updating", "Atualizando..."},
        {"discord_join", "Entre no nosso Discord"},
        {"tip_site", "Site"},
        {"tip_register", "Cadastre-se"},
        {"tip_folder", "Abrir pasta do jogo"},
        {"tip_settings", "Configurações"},
        {"tip_minimize", "Minimizar"},
        {"tip_close", "Fechar"},
        {"file_label", "Arquivo"},
        {"total_label", "Total"},
        {"update_complete", "Atualização concluída"},
        {"checking", "Verificando arquivos..."},
        {"config_title", "Configuração"},
        {"config_missing", "config.exe não encontrado:\n{path}"},
        {"launch_error_title", "Erro ao iniciar"},
        {"exe_missing", "Executável não encontrado:\n{path}"},
        {"admin_launch_failed", "Não foi possível iniciar o jogo como administrador."},
        {"permission_title", "Permissão necessária"},
        {"permission_msg", "São necessários privilégios de administrador para gravar neste local."},
        {"game_running_msg",
         "O jogo está em execução; há {n} arquivo(s) para atualizar.\n"
         "A atualização não pode ser aplicada enquanto o jogo estiver em execução.\n"
         "\n"
         "Fechar o jogo e continuar a atualização?"},
        {"kill_game_btn", "Fechar o jogo e atualizar"},
        {"wait_game_btn", "Vou fechá-lo, aguarde"},
        {"closing_game_msg", "Fechando o jogo..."},
        {"waiting_game_msg", "A atualização começará quando o jogo for fechado..."},
        {"files_failed_msg", "Não foi possível atualizar {n} arquivo(s). Feche o jogo e reinicie o patcher."},
        {"update_failed", "Não foi possível verificar as atualizações: {reason}"},
        {"retry_update", "Verificar atualizações novamente"},
        {"verify_files", "Verificar arquivos do jogo"},
        {"list_older_msg", "o servidor enviou uma lista antiga"},
        {"list_expired_msg", "a lista de atualizações expirou"},
        {"patcher_update_failed_msg", "não foi possível atualizar o patcher: {reason}"},
        {"patching", "atualizando"},
    };
}

// Romanian: s and t with comma below (U+0219, U+021B).
Table romanian() {
    return {
        {"news_title", "Anunțuri"},
        {"news_loading", "Se încarcă anunțurile..."},
        {"news_unavailable", "Anunțurile nu sunt disponibile momentan."},
        {"start_game", "Pornește jocul"},
        {"updating", "Se actualizează..."},
        {"discord_join", "Intră pe Discordul nostru"},
        {"tip_site", "Site web"},
        {"tip_register", "Înregistrează-te"},
        {"tip_folder", "Deschide folderul jocului"},
        {"tip_settings", "Setări"},
        {"tip_minimize", "Minimizează"},
        {"tip_close", "Închide"},
        {"file_label", "Fișier"},
        {"total_label", "Total"},
        {"update_complete", "Actualizare finalizată"},
        {"checking", "Se verifică fișierele..."},
        {"config_title", "Configurare"},
        {"config_missing", "config.exe nu a fost găsit:\n{path}"},
        {"launch_error_title", "Eroare la pornire"},
        {"exe_missing", "Executabilul nu a fost găsit:\n{path}"},
        {"admin_launch_failed", "Nu s-a putut porni jocul ca administrator."},
        {"permission_title", "Permisiune necesară"},
        {"permission_msg", "Sunt necesare drepturi de administrator pentru a scrie în această locație."},
        {"game_running_msg",
         "Jocul rulează; fișiere de actualizat: {n}.\n"
         "Actualizarea nu poate fi aplicată cât timp jocul rulează.\n"
         "\n"
         "Închizi jocul și continui actualizarea?"},
        {"kill_game_btn", "Închide jocul și actualizează"},
        {"wait_game_btn", "Îl închid eu, așteaptă"},
        {"closing_game_msg", "Se închide jocul..."},
        {"waiting_game_msg", "Actualizarea va începe după închiderea jocului..."},
        {"files_failed_msg", "Fișiere neactualizate: {n}. Închide jocul și repornește patcherul."},
        {"update_failed", "Actualizările nu au putut fi verificate: {reason}"},
        {"retry_update", "Verifică din nou actualizările"},
        {"verify_files", "Verifică fișierele jocului"},
        {"list_older_msg", "serverul a trimis o listă mai veche"},
        {"list_expired_msg", "lista de actualizări a expirat"},
        {"patcher_update_failed_msg", "patcherul nu a putut fi actualizat: {reason}"},
        {"patching", "se actualizează"},
    };
}

Table spanish() {
    return {
        {"news_title", "Anuncios"},
        {"news_loading", "Cargando anuncios..."},
        {"news_unavailable", "Los anuncios no están disponibles en este momento."},
        {"start_game", "Iniciar juego"},
        {"updating", "Actualizando..."},
        {"discord_join", "Únete a nuestro Discord"},
        {"tip_site", "Sitio web"},
        {"tip_register", "Registrarse"},
        {"tip_folder", "Abrir carpeta del juego"},
        {"tip_settings", "Ajustes"},
        {"tip_minimize", "Minimizar"},
        {"tip_close", "Cerrar"},
        {"file_label", "Archivo"},
        {"total_label", "Total"},
        {"update_complete", "Actualización completada"},
        {"checking", "Comprobando archivos..."},
        {"config_title", "Configuración"},
        {"config_missing", "No se encontró config.exe:\n{path}"},
        {"launch_error_title", "Error de inicio"},
        {"exe_missing", "No se encontró el ejecutable:\n{path}"},
        {"admin_launch_failed", "No se pudo iniciar el juego como administrador."},
        {"permission_title", "Permiso necesario"},
        {"permission_msg", "Se necesitan privilegios de administrador para escribir en esta ubicación."},
        {"game_running_msg",
         "El juego se está ejecutando; hay que actualizar {n} archivo(s).\n"
         "La actualización no se puede aplicar mientras el juego se esté ejecutando.\n"
         "\n"
         "¿Cerrar el juego y continuar la actualización?"},
        {"kill_game_btn", "Cerrar el juego y actualizar"},
        {"wait_game_btn", "Lo cerraré yo, espera"},
        {"closing_game_msg", "Cerrando el juego..."},
        {"waiting_game_msg", "La actualización comenzará cuando se cierre el juego..."},
        {"files_failed_msg", "Error al actualizar {n} archivo(s). Cierra el juego y reinicia el patcher."},
        {"update_failed", "Error al buscar actualizaciones: {reason}"},
        {"retry_update", "Volver a buscar actualizaciones"},
        {"verify_files", "Verificar archivos del juego"},
        {"list_older_msg", "el servidor envió una lista más antigua"},
        {"list_expired_msg", "la lista de actualizaciones ha caducado"},
        {"patcher_update_failed_msg", "no se pudo actualizar el patcher: {reason}"},
        {"patching", "actualizando"},
    };
}

Table turkish() {
    return {
        {"news_title", "Duyurular"},
        {"news_loading", "Duyurular yükleniyor..."},
        {"news_unavailable", "Duyurular şu anda kullanılamıyor."},
        {"start_game", "Oyunu Başlat"},
        {"updating", "Güncelleniyor..."},
        {"discord_join", "Discord sunucumuza katıl"},
        {"tip_site", "Web sitesi"},
        {"tip_register", "Kayıt ol"},
        {"tip_folder", "Oyun klasörünü aç"},
        {"tip_settings", "Ayarlar"},
        {"tip_minimize", "Simge durumuna küçült"},
        {"tip_close", "Kapat"},
        {"file_label", "Dosya"},
        {"total_label", "Toplam"},
        {"update_complete", "Güncelleme tamamlandı"},
        {"checking", "Dosyalar kontrol ediliyor..."},
        {"config_title", "Yapılandırma"},
        {"config_missing", "config.exe bulunamadı:\n{path}"},
        {"launch_error_title", "Başlatma hatası"},
        {"exe_missing", "Çalıştırılabilir dosya bulunamadı:\n{path}"},
        {"admin_launch_failed", "Oyun yönetici olarak başlatılamadı."},
        {"permission_title", "İzin gerekli"},
        {"permission_msg", "Bu konuma yazmak için yönetici ayrıcalıkları gerekiyor."},
        {"game_running_msg",
         "Oyun çalışıyor; {n} dosyanın güncellenmesi gerekiyor.\n"
         "Oyun çalışırken güncelleme uygulanamaz.\n"
         "\n"
         "Oyun kapatılıp güncellemeye devam edilsin mi?"},
        {"kill_game_btn", "Oyunu kapat ve güncelle"},
        {"wait_game_btn", "Ben kapatacağım, bekle"},
        {"closing_game_msg", "Oyun kapatılıyor..."},
        {"waiting_game_msg", "Oyun kapatıldığında güncelleme başlayacak..."},
        {"files_failed_msg", "{n} dosya güncellenemedi. Oyunu kapatıp patcher'ı yeniden başlat."},
        {"update_failed", "Güncellemeler kontrol edilemedi: {reason}"},
        {"retry_update", "Güncellemeleri yeniden kontrol et"},
        {"verify_files", "Oyun dosyalarını doğrula"},
        {"list_older_msg", "Sunucu eski bir güncelleme listesi gönderdi"},
        {"list_expired_msg", "Güncelleme listesinin süresi doldu"},
        {"patcher_update_failed_msg", "Patcher güncellenemedi: {reason}"},
        {"patching", "güncelleniyor"},
    };
}

}  // namespace

// Gives the tables by language code. The map lives inside the function, so it is built at the
// first call; a static object in another source file can therefore use it during start-up without
// depending on the order in which files are initialised. C++ runs the initialisation once even if
// several threads arrive together, and the others wait until it is done.
const std::map<std::string, Table>& STRINGS() {
    // A new language needs its own table function and one entry here; a repeated code would not
    // add a second entry. std::map sorts by key, so a loop over it meets cz, de, en, es and so on,
    // not the order written here. The codes are compared exactly, "tr" being the one that
    // UpdateWindow::_pct() tests for, so "TR" or "tr_TR" would find nothing.
    static const std::map<std::string, Table> strings = {
        {"cz", czech()},   {"en", english()},    {"fr", french()},   {"de", german()},
        {"hu", hungarian()}, {"it", italian()},  {"pl", polish()},   {"pt", portuguese()},
        {"ro", romanian()}, {"es", spanish()},   {"tr", turkish()},
    };
    // The reference stays valid until static objects are destroyed at exit, so a caller may keep
    // it or pointers into the map. Nothing changes the map after it is built, and reading it from
    // several threads needs no lock. Being const it has no operator[]: an unknown code must be
    // handled through find(), or through at(), which throws std::out_of_range.
    return strings;
}

}  // namespace k9

// Word lists of the log redactor (accent-free, lower case unless said otherwise).

// Words that never count as personal names, even capitalised.
export const COMMON_WORDS = new Set(`
erreur erreurs echec echecs impossible aucun aucune fichier fichiers dossier dossiers base donnees
donnee compte comptes serveur client message messages envoi envois reception lecture ecriture
import export sauvegarde restauration connexion deconnexion identifiant mot passe utilisateur
application parametre parametres reglage reglages aide support rapport incident incidents alerte
avertissement information note notes titre objet sujet corps texte contenu taille nombre total
debut fin duree delai essai tentative resultat statut etat type mode option options liste listes
table tableau index chemin adresse numero code codes ligne colonne valeur valeurs cle cles date
heure page vue fenetre bouton champ formulaire saisie version mise jour nouvelle nouveau premier
premiere dernier derniere vantrel ecole ecoles mairie academie circonscription inspection eleve
eleves enfant enfants classe classes enseignant enseignants parent parents responsable famille mail
mails courriel tache taches document documents journal calendrier absence absences reunion livret
livrets etape etapes pilotage accueil contact contacts certificat attestation convocation
signalement systeme envoyes brouillons corbeille indesirables archives sent drafts trash junk spam
le la les un une des du de et ou mais donc car ni il elle on nous vous ils elles ce cet cette ces
mon ma mes ton ta tes son sa ses notre votre leur leurs pour par avec sans sous sur dans chez vers
depuis pendant avant apres entre quand comme si que qui quoi dont ainsi alors plus moins tres trop
peu tout toute tous toutes meme autre autres non oui pas chaque plusieurs certains quelques aucunes
error errors failed failure not found request response internal server bad gateway timeout timed
out reference range syntax uncaught unhandled promise rejection object array string number boolean
function module invalid missing unknown unable cannot can refused reset closed network database
column file folder directory path access denied permission read write open close send receive sync
subject time user host port socket certificate expired auth login logout session token update
install build test warning notice info debug trace stack line status result value key data content
header body view window tab button field form input output start end begin finish success retry
abort cancel skip ignore no such does exist already exists too many large small empty null none
true false the and for with from this that when while after before during unexpected expected
required optional default custom new old last first next previous current active inactive enabled
disabled valid temporary permanent unavailable service remote local disk memory quota limit rate
again please check try
`.trim().split(/\s+/));

// Upper-case words that are never names (log levels, protocols, error codes, tools).
export const UPPERCASE_EXEMPT = new Set(`
ERROR ERR WARN WARNING INFO DEBUG FATAL TRACE SQL SQLITE DB FTS NULL TRUE FALSE NAN UNDEFINED
SELECT INSERT UPDATE DELETE FROM WHERE VALUES INTO JOIN ORDER GROUP LIMIT UNIQUE PRIMARY KEY
CONSTRAINT HTTP HTTPS URL URI API JSON XML HTML CSS DOM IMAP SMTP POP TLS SSL STARTTLS OAUTH OTP
DNS PDF CSV ZIP UTF ASCII BASE UUID ID IDS OS CPU GPU RAM IO FS PATH HOME ENV TMP GET POST PUT
PATCH HEAD OPTIONS OK KO ONDE RGPD PIN AES LUKS ENOENT EACCES EPERM ECONNREFUSED ETIMEDOUT EPIPE
MAC MACOS IOS WINDOWS LINUX UNIX APP CR APC EBEP IP PPRE PAP PAI AESH ESS RPE TODO WIP GTK GLIB
WEBKIT WEBKITGTK CPP NODE NPM VITE
`.trim().split(/\s+/));

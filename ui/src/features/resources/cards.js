// The built-in reference cards of the resources workspace: the public services and official
// texts of the director's daily work, the product's blog and the offline occupation-code finder.
const L = (label, desc, url, icon) => Object.freeze({ label, desc, url, icon });

export const BLOG_FEED_PATH = '/blog/latest.json';

// The six built-in posts, shown until the feed has answered once.
export const BUILT_IN_POSTS = Object.freeze([
  { title: 'Absences répétées : quand et comment alerter', excerpt: 'Le seuil des quatre demi-journées, le dialogue avec la famille et le signalement à l’IA-DASEN.', date: '2026-11-20', slug: 'absences-repetees-alerter' },
  { title: 'Le conseil d’école, pas à pas', excerpt: 'Convocation, ordre du jour, quorum et procès-verbal : le calendrier d’un conseil réussi.', date: '2026-10-28', slug: 'conseil-ecole-pas-a-pas' },
  { title: 'PAI : qui fait quoi ?', excerpt: 'Le rôle du médecin scolaire, de la famille, de l’enseignant et du directeur dans un projet d’accueil individualisé.', date: '2026-10-09', slug: 'pai-qui-fait-quoi' },
  { title: 'Sorties scolaires : les autorisations à demander', excerpt: 'Sorties régulières, occasionnelles ou avec nuitée : ce que le directeur autorise et ce qui remonte à l’IEN.', date: '2026-09-24', slug: 'sorties-scolaires-autorisations' },
  { title: 'Élections des représentants de parents', excerpt: 'Le calendrier, la commission électorale et le vote par correspondance, sans oublis.', date: '2026-09-10', slug: 'elections-representants-parents' },
  { title: 'Le PPMS en dix minutes', excerpt: 'Mettre à jour le plan particulier de mise en sûreté et organiser les exercices de l’année.', date: '2026-09-01', slug: 'ppms-dix-minutes' },
]);

const svg = (body) => `<svg viewBox="0 0 28 28" width="28" height="28" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
const ICONS = {
  portal: svg('<rect x="4" y="6" width="20" height="16" rx="2"/><path d="M4 11h20M9 16h5"/>'),
  pen: svg('<path d="M6 22l3-1 11-11-2-2L7 19z"/><path d="M16 8l2 2"/>'),
  book: svg('<path d="M5 6h7a2 2 0 0 1 2 2v14a2 2 0 0 0-2-2H5zM23 6h-7a2 2 0 0 0-2 2v14a2 2 0 0 1 2-2h7z"/>'),
  hand: svg('<circle cx="14" cy="8" r="3"/><path d="M8 23v-5a6 6 0 0 1 12 0v5"/>'),
  grid: svg('<rect x="5" y="5" width="7" height="7" rx="1"/><rect x="16" y="5" width="7" height="7" rx="1"/><rect x="5" y="16" width="7" height="7" rx="1"/><rect x="16" y="16" width="7" height="7" rx="1"/>'),
  cloud: svg('<path d="M9 21h11a4 4 0 0 0 0-8 6 6 0 0 0-11.5 1.5A3.3 3.3 0 0 0 9 21z"/>'),
  bulb: svg('<path d="M10 19h8M11 23h6M14 4a6 6 0 0 0-3.5 10.9V17h7v-2.1A6 6 0 0 0 14 4z"/>'),
  scroll: svg('<path d="M8 5h13v16a2 2 0 0 1-2 2H9"/><path d="M8 5a2 2 0 0 0-2 2v2h4M9 23a2 2 0 0 1-2-2V9"/><path d="M12 11h6M12 15h6"/>'),
  compass: svg('<circle cx="14" cy="14" r="9"/><path d="M17.5 10.5l-2 5-5 2 2-5z"/>'),
  play: svg('<rect x="4" y="6" width="20" height="16" rx="3"/><path d="M12 11v6l5-3z"/>'),
  chip: svg('<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M11 4v4M17 4v4M11 20v4M17 20v4M4 11h4M4 17h4M20 11h4M20 17h4"/>'),
  cap: svg('<path d="M3 11l11-5 11 5-11 5z"/><path d="M8 13.5V19c3 2 9 2 12 0v-5.5"/>'),
  search: svg('<circle cx="12" cy="12" r="6"/><path d="M17 17l5 5"/>'),
};

export const RESOURCE_CARDS = Object.freeze([
  {
    id: 'arena', group: 'Au quotidien', title: 'Arena', url: 'https://portail.education.gouv.fr/', desc: 'Les portails du métier', icon: ICONS.portal, tags: ['Académique'],
    detail: 'Arena rassemble les applications de gestion de l’école : la base élèves, les enquêtes, les faits établissements et les outils de l’académie, derrière votre identifiant académique.',
    links: [
      L('Portail ONDE', 'Inscriptions, admissions et répartition des élèves', 'https://portail.education.gouv.fr/', 'users'),
      L('Faits Établissements', 'Signaler un fait grave survenu à l’école', 'https://portail.education.gouv.fr/', 'shield'),
      L('Archipel', 'La plateforme de gestion des écoles du premier degré', 'https://portail.education.gouv.fr/', 'layers'),
      L('Colibri', 'Déclarer les agents et les services', 'https://portail.education.gouv.fr/', 'list'),
    ],
  },
  {
    id: 'blog-vantrel', group: 'Au quotidien', title: 'Blog Vantrel', desc: "Droit et procédures de la direction d'école", icon: ICONS.pen, tags: ['Direction', 'Droit', 'Procédures'],
    detail: 'Des articles courts sur le droit et les procédures de la direction d’école, écrits pour le quotidien d’un directeur.',
    dynamic: true, feedUrl: BLOG_FEED_PATH, posts: BUILT_IN_POSTS,
  },
  {
    id: 'programmes', group: 'Textes officiels', title: 'Programmes', url: 'https://eduscol.education.gouv.fr/', desc: "Programmes officiels de l'école — Cycles 1, 2 et 3", icon: ICONS.book, tags: ['Officiel', 'Cycle 1', 'Cycle 2', 'Cycle 3'],
    detail: 'Les programmes en vigueur pour l’école maternelle et élémentaire, cycle par cycle, avec leurs documents d’accompagnement.',
    sections: [
      {
        title: 'Cycle 1 — Maternelle (PS, MS, GS)',
        links: [
          L('Programme du cycle 1', 'Le programme de l’école maternelle', 'https://eduscol.education.gouv.fr/', 'book'),
          L('Mobiliser le langage', 'Oral et écrit à l’école maternelle', 'https://eduscol.education.gouv.fr/', 'message'),
          L('Activité physique', 'Agir, s’exprimer, comprendre à travers l’activité physique', 'https://eduscol.education.gouv.fr/', 'run'),
          L('Activités artistiques', 'Agir, s’exprimer, comprendre à travers les activités artistiques', 'https://eduscol.education.gouv.fr/', 'palette'),
          L('Outils mathématiques', 'Acquérir les premiers outils mathématiques', 'https://eduscol.education.gouv.fr/', 'hash'),
          L('Explorer le monde', 'Se repérer dans le temps et l’espace', 'https://eduscol.education.gouv.fr/', 'globe'),
        ],
      },
      {
        title: 'Cycle 2 — CP, CE1, CE2',
        links: [
          L('Programme du cycle 2', 'Le programme des apprentissages fondamentaux', 'https://eduscol.education.gouv.fr/', 'book'),
          L('Français', 'Lecture, écriture, étude de la langue', 'https://eduscol.education.gouv.fr/', 'file'),
          L('Mathématiques', 'Nombres, calcul, grandeurs et géométrie', 'https://eduscol.education.gouv.fr/', 'hash'),
          L('Questionner le monde', 'Le vivant, la matière, les objets, l’espace et le temps', 'https://eduscol.education.gouv.fr/', 'search'),
          L('EPS', 'Éducation physique et sportive', 'https://eduscol.education.gouv.fr/', 'run'),
          L('Enseignements artistiques', 'Arts plastiques et éducation musicale', 'https://eduscol.education.gouv.fr/', 'palette'),
        ],
      },
      {
        title: 'Cycle 3 — CM1, CM2, 6e',
        links: [
          L('Programme du cycle 3', 'Le programme du cycle de consolidation', 'https://eduscol.education.gouv.fr/', 'book'),
          L('Français', 'Langage oral, lecture, écriture, étude de la langue', 'https://eduscol.education.gouv.fr/', 'file'),
          L('Mathématiques', 'Nombres et calculs, grandeurs et mesures, espace et géométrie', 'https://eduscol.education.gouv.fr/', 'hash'),
          L('Sciences et technologie', 'Matière, vivant, objets techniques', 'https://eduscol.education.gouv.fr/', 'zap'),
          L('Histoire et géographie', 'Se repérer dans le temps et l’espace', 'https://eduscol.education.gouv.fr/', 'map'),
          L('Enseignements artistiques', 'Arts plastiques, éducation musicale, histoire des arts', 'https://eduscol.education.gouv.fr/', 'palette'),
        ],
      },
    ],
  },
  {
    id: 'cap-inclusive', group: 'Pédagogie', title: 'Cap école inclusive', url: 'https://www.reseau-canope.fr/cap-ecole-inclusive.html', desc: "Ressources pour l'école inclusive", icon: ICONS.hand, tags: ['Inclusion', 'Canopé'],
    detail: 'Des outils pour observer les besoins d’un élève, adapter la classe et travailler avec les familles.',
    links: [
      L("Grille d'observation", 'Repérer les besoins éducatifs particuliers', 'https://www.reseau-canope.fr/cap-ecole-inclusive.html', 'check'),
      L('Aménagements', 'Des adaptations concrètes par difficulté', 'https://www.reseau-canope.fr/cap-ecole-inclusive.html', 'settings'),
      L('Accessibilité numérique', 'Des documents lisibles par tous', 'https://www.reseau-canope.fr/cap-ecole-inclusive.html', 'monitor'),
      L('Familles', 'Associer les familles au parcours de l’élève', 'https://www.reseau-canope.fr/cap-ecole-inclusive.html', 'users'),
    ],
  },
  {
    id: 'digitale', group: 'Outils numériques', title: 'La Digitale', url: 'https://ladigitale.dev/', desc: 'Outils numériques libres pour la classe', icon: ICONS.grid, tags: ['Libre', 'RGPD', 'Numérique'],
    detail: 'Des applications libres, sans compte et respectueuses des données, pour la classe et l’école.',
    links: [
      L('Digipad', 'Des murs collaboratifs', 'https://digipad.app/', 'layout'),
      L('Digistorm', 'Sondages, questionnaires et nuages de mots', 'https://digistorm.app/', 'zap'),
      L('Digiscreen', 'Un fond d’écran interactif pour la classe', 'https://ladigitale.dev/digiscreen/', 'monitor'),
      L('Digiplay', 'Des vidéos sans publicité', 'https://ladigitale.dev/digiplay/', 'play'),
      L('Digidoc', 'Des documents collaboratifs', 'https://ladigitale.dev/digidoc/', 'file'),
      L('Digiflashcards', 'Des cartes mémoire', 'https://ladigitale.dev/digiflashcards/', 'layers'),
    ],
  },
  {
    id: 'forge', group: 'Outils numériques', title: 'Apps Éducation', url: 'https://portail.apps.education.fr/', desc: 'Applications institutionnelles du ministère', icon: ICONS.cloud, tags: ['Institutionnel', 'MEN'],
    detail: 'Les services numériques du ministère pour les agents : visioconférence, stockage et messagerie instantanée.',
    links: [
      L('Visio-Agents', 'La visioconférence des agents', 'https://portail.apps.education.fr/', 'video'),
      L('Nuage', 'Stocker et partager des fichiers', 'https://portail.apps.education.fr/', 'cloud'),
      L('Tchap', 'La messagerie instantanée de l’État', 'https://www.tchap.gouv.fr/', 'chat'),
    ],
  },
  {
    id: 'canope', group: 'Pédagogie', title: 'Canopé', url: 'https://www.reseau-canope.fr/', desc: "Réseau de création et d'accompagnement pédagogiques", icon: ICONS.bulb, tags: ['Formation', 'Pédagogie'],
    detail: 'Le réseau Canopé forme et outille les équipes : ressources, ateliers et lieux d’accueil dans chaque département.',
    links: [
      L('CanoTech', 'Des ressources numériques pour la classe', 'https://www.reseau-canope.fr/', 'monitor'),
      L('BSD', 'La banque de séquences didactiques', 'https://www.reseau-canope.fr/', 'list'),
      L('Théâtre en acte', 'Le théâtre à l’école', 'https://www.reseau-canope.fr/', 'star'),
      L('Ateliers Canopé', 'Les formations près de chez vous', 'https://www.reseau-canope.fr/', 'calendar'),
    ],
  },
  {
    id: 'boen', group: 'Textes officiels', title: 'BOEN', url: 'https://www.education.gouv.fr/bulletin-officiel', desc: "Bulletin officiel de l'Éducation nationale", icon: ICONS.scroll, tags: ['Officiel', 'Réglementaire'],
    detail: 'Le Bulletin officiel publie chaque semaine les textes réglementaires et les instructions du ministère.',
    links: [
      L('Derniers BO', 'Les numéros de la semaine', 'https://www.education.gouv.fr/bulletin-officiel', 'file'),
      L('Calendrier scolaire', 'Les dates des vacances par zone', 'https://www.education.gouv.fr/calendrier-scolaire', 'calendar'),
      L('Programmes et horaires', 'Les textes des programmes', 'https://www.education.gouv.fr/bulletin-officiel', 'clock'),
    ],
  },
  {
    id: 'eduscol', group: 'Textes officiels', title: 'Éduscol', url: 'https://eduscol.education.gouv.fr/', desc: "Portail national des professionnels de l'éducation", icon: ICONS.compass, tags: ['Officiel', 'Pédagogie'],
    detail: 'Le portail des professionnels de l’éducation : ressources d’accompagnement, évaluations et dossiers thématiques.',
    links: [
      L('Maternelle', 'Ressources pour l’école maternelle', 'https://eduscol.education.gouv.fr/', 'star'),
      L('Évaluations nationales', 'Les repères de CP, CE1 et CM1', 'https://eduscol.education.gouv.fr/', 'check'),
      L('Laïcité', 'Faire vivre les valeurs de la République', 'https://eduscol.education.gouv.fr/', 'shield'),
      L('Développement durable', 'L’éducation au développement durable', 'https://eduscol.education.gouv.fr/', 'globe'),
      L('École inclusive', 'Scolariser les élèves à besoins particuliers', 'https://eduscol.education.gouv.fr/', 'users'),
    ],
  },
  {
    id: 'lumni', group: 'Pédagogie', title: 'Lumni', url: 'https://www.lumni.fr/', desc: 'Vidéos et ressources pédagogiques', icon: ICONS.play, tags: ['Vidéo', 'Audiovisuel'],
    detail: 'Des vidéos, jeux et podcasts de l’audiovisuel public, classés par niveau.',
    links: [
      L('Maternelle', 'Pour les plus petits', 'https://www.lumni.fr/primaire', 'play'),
      L('CP', 'Vidéos de CP', 'https://www.lumni.fr/primaire/cp', 'video'),
      L('CE1', 'Vidéos de CE1', 'https://www.lumni.fr/primaire/ce1', 'video'),
      L('CE2', 'Vidéos de CE2', 'https://www.lumni.fr/primaire/ce2', 'video'),
      L('CM1', 'Vidéos de CM1', 'https://www.lumni.fr/primaire/cm1', 'video'),
      L('CM2', 'Vidéos de CM2', 'https://www.lumni.fr/primaire/cm2', 'video'),
    ],
  },
  {
    id: 'primabord', group: 'Outils numériques', title: 'Primàbord', url: 'https://primabord.eduscol.education.fr/', desc: 'Le portail du numérique pour le premier degré', icon: ICONS.chip, tags: ['Numérique', '1er degré'],
    detail: 'Le portail du numérique pour le premier degré : usages, outils et références.',
    links: [
      L('Édubase', 'Des scénarios pédagogiques numériques', 'https://primabord.eduscol.education.fr/', 'layers'),
      L('Communs numériques', 'Des ressources libres partagées', 'https://primabord.eduscol.education.fr/', 'key'),
      L('Références institutionnelles', 'Les textes sur le numérique éducatif', 'https://primabord.eduscol.education.fr/', 'book'),
    ],
  },
  {
    id: 'magistere', group: 'Pédagogie', title: 'M@gistère', url: 'https://magistere.education.fr/', desc: 'Plateforme de formation continue', icon: ICONS.cap, tags: ['Formation', 'Académique'],
    detail: 'La formation continue à distance des enseignants et des directeurs.',
    links: [
      L('Mes parcours', 'Les formations où vous êtes inscrit', 'https://magistere.education.fr/', 'list'),
      L('Offre nationale', 'Les parcours ouverts à tous', 'https://magistere.education.fr/', 'globe'),
      L('Autoformations', 'Se former à son rythme', 'https://magistere.education.fr/', 'clock'),
    ],
  },
  {
    id: 'pcs-onde', group: 'Au quotidien', title: 'Trouver une PCS ONDE', desc: 'Un métier, le bon code pour ONDE', icon: ICONS.search, tags: ['ONDE', 'PCS', 'Hors ligne'],
    detail: 'Tapez le métier d’un parent : l’outil propose le code de profession et catégorie socioprofessionnelle à saisir dans ONDE, sans connexion.',
  },
]);

export const cardById = (id) => RESOURCE_CARDS.find((c) => c.id === id) ?? RESOURCE_CARDS[0];

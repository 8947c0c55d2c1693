"""The texts of retrieval_bench: facts about people for the mixed-ages
section, dated group conversations for the timeline section, and the notes
of the many-owners section. Plain data and small seeded builders; nothing
here touches the database.
"""
import random

# ---------------------------------------------------------------------------
# Mixed ages: 40 people, 7 facts each (280 memories). The values come from
# small pools, so several people share a city, an employer or a hobby, and
# every question has plausible distractors: the same person's other facts,
# and other people's facts of the same kind.

NAMES = ["Alice", "Bob", "Carla", "Daniel", "Elena", "Farid", "Greta", "Hugo", "Ines", "Jonas",
         "Keiko", "Liam", "Mara", "Nikolai", "Olga", "Pedro", "Quinn", "Rosa", "Samir", "Tara",
         "Umar", "Vera", "Wendell", "Xenia", "Yusuf", "Zoe", "Anton", "Bianca", "Cyrus", "Dalia",
         "Emil", "Freya", "Gustav", "Hana", "Ivo", "Jade", "Kofi", "Lena", "Matteo", "Nora"]
CITIES = ["Paris", "Berlin", "Lisbon", "Madrid", "Vienna", "Prague", "Oslo", "Dublin", "Lyon",
          "Munich", "Krakow", "Porto", "Zurich", "Milan", "Ghent", "Bergen", "Seville", "Turin",
          "Leeds", "Bristol", "Valencia", "Hamburg", "Utrecht", "Gdansk", "Tallinn"]
EMPLOYERS = ["Bosch", "Siemens", "Airbus", "Philips", "Nokia", "Spotify", "Ikea", "Lego",
             "Zalando", "Adidas", "Heineken", "Ericsson", "Roche", "Unilever", "Nestle",
             "a small bakery", "the city hospital", "a law firm", "the public library",
             "a design studio"]
JOBS = ["software engineer", "accountant", "nurse", "data analyst", "graphic designer",
        "project manager", "electrician", "lawyer", "pharmacist", "translator", "chef",
        "teacher", "architect", "marketing lead", "lab technician", "sales manager"]
HOBBIES = ["rock climbing", "sailing on the lake", "painting watercolours",
           "baking sourdough bread", "playing chess online", "trail running", "birdwatching",
           "restoring old bicycles",
           "learning the cello", "growing tomatoes", "kayaking", "writing short stories",
           "playing padel", "knitting scarves", "photographing bridges", "salsa dancing"]
PETS = [("cat", ["Mochi", "Pepper", "Luna", "Tiger", "Miso"]),
        ("dog", ["Rex", "Biscuit", "Nala", "Otto", "Bruno"]),
        ("parrot", ["Kiwi", "Rio", "Sunny"]), ("rabbit", ["Clover", "Hazel", "Pip"]),
        ("tortoise", ["Sheldon", "Tank"]), ("hamster", ["Peanut", "Nibbles"])]
FOODS = ["pad thai", "paella", "sushi", "lasagne", "ramen", "goulash", "falafel", "pierogi",
         "chicken curry", "moussaka", "tacos", "risotto", "pho", "fish and chips", "dumplings",
         "shakshuka", "bibimbap", "ratatouille"]
RELATIVES = ["sister", "brother", "cousin"]
SUBJECTS = ["medicine", "history", "physics", "music", "economics", "biology", "law", "chemistry"]

CITY = ["{n} lives in {city}.",
        "{n} moved to {city} a few years ago and rents a flat near the centre.",
        "Home for {n} is an apartment in {city}."]
WORK = ["{n} works at {emp} as a {job}.",
        "{n} is a {job} on the payroll of {emp}.",
        "Since last year {n} has been employed by {emp}, working as a {job}."]
HOBBY = ["In free time {n} enjoys {hobby}.",
         "{n} spends most Saturdays {hobby}.",
         "{n} has a real passion for {hobby}."]
PET = ["{n} has a {pet} called {pet_name}.",
       "{n} shares the house with a {pet} named {pet_name}.",
       "{pet_name}, a {pet}, belongs to {n}."]
FOOD = ["{n}'s favourite dish is {food}.",
        "{n} would eat {food} every day if possible.",
        "Nothing makes {n} happier than a plate of {food}."]
FAMILY = ["{n}'s {rel} {rel_name} is studying {subject} in {rel_city}.",
          "{n} has a {rel} named {rel_name} who studies {subject} at a university in {rel_city}.",
          "{rel_name}, the {rel} of {n}, is a {subject} student in {rel_city}."]
TRIP = ["Last spring {n} spent a week in {trip}.",
        "{n} flew to {trip} for a conference in March.",
        "{n} is planning a holiday in {trip} next summer."]
KINDS = {"city": CITY, "work": WORK, "hobby": HOBBY, "pet": PET, "food": FOOD,
         "family": FAMILY, "trip": TRIP}

# Phrased unlike the facts above: other verbs, other word order.
QUESTIONS = {
    "city": ["Which city is {n}'s home?", "Where is {n} based these days?",
             "In what town does {n} reside?"],
    "work": ["Which company employs {n}?", "Who pays {n}'s salary and for what role?",
             "What does {n} do for a living, and where?"],
    "hobby": ["How does {n} like to spend leisure time?", "What does {n} do for fun?",
              "What activity fills {n}'s weekends?"],
    "pet": ["What animal does {n} keep at home?", "What is the name of {n}'s pet?",
            "Does {n} own any animals?"],
    "food": ["What meal does {n} love most?", "Which food could {n} never get tired of?",
             "What should I cook if {n} comes to dinner?"],
    "family": ["What does {n}'s {rel} study?", "Which relative of {n} is at university, and where?",
               "Tell me about the student in {n}'s family."],
}


def people_facts(seed=7):
    """Returns (facts, questions): facts a list of (person, kind, text);
    questions a list of (question, index of its one relevant fact), 30 of
    them, 5 of each kind but "trip" (whose facts are distractors only), each
    about a different person."""
    rng = random.Random(seed)
    facts = []
    index = {}
    relative = {}
    for i, n in enumerate(NAMES):
        pet, pet_names = PETS[rng.randrange(len(PETS))]
        fill = {
            "n": n, "city": rng.choice(CITIES), "emp": rng.choice(EMPLOYERS),
            "job": rng.choice(JOBS), "hobby": rng.choice(HOBBIES), "pet": pet,
            "pet_name": rng.choice(pet_names), "food": rng.choice(FOODS),
            "rel": rng.choice(RELATIVES), "rel_name": rng.choice(NAMES[:i] + NAMES[i + 1:]),
            "subject": rng.choice(SUBJECTS), "rel_city": rng.choice(CITIES),
            "trip": rng.choice(CITIES),
        }
        for kind, templates in KINDS.items():
            index[(n, kind)] = len(facts)
            facts.append((n, kind, templates[(i + len(kind)) % len(templates)].format(**fill)))
        relative[n] = fill["rel"]
    asked = rng.sample(NAMES, 30)
    kinds = list(QUESTIONS)
    questions = []
    for j, n in enumerate(asked):
        kind = kinds[j % len(kinds)]
        q = QUESTIONS[kind][(j // len(kinds)) % len(QUESTIONS[kind])]
        questions.append((q.format(n=n, rel=relative[n]), index[(n, kind)]))
    return facts, questions


# ---------------------------------------------------------------------------
# Dated conversations: one group chat of Maya, Tom (her partner), Priya (a
# friend) and Leo (Maya's brother), 24 conversations over six months. Each
# is (days before the last conversation's day, [turns]). Several facts are
# changed in later conversations (the birthday restaurant, the flat, the
# trip, the car), so early and late conversations use the same words.

CONVERSATIONS = [
    (180, [  # 0
        "Maya: I'm turning thirty on March 8th and I want a proper dinner with everyone.",
        "Priya: Yes! Where are you thinking? Somewhere with a big table.",
        "Maya: Luigi's Trattoria on Harbour Street can seat fourteen people in their back room.",
        "Tom: I called Luigi's this morning, they pencilled us in for 7 pm on the 8th.",
        "Priya: I'll bake a lemon drizzle cake, I can't let a restaurant do your birthday cake.",
        "Leo: Count me in, I'll drive down from Sheffield the day before.",
        "Maya: Fourteen guests then, I'll send the invitations this weekend.",
    ]),
    (173, [  # 1
        "Tom: I've got an interview at Northwind Logistics on Thursday at 10.",
        "Maya: That's the freight company near the ring road? What's the role?",
        "Tom: Route planner for their van fleet, it pays 62,000 a year.",
        "Priya: That's a big jump from the warehouse job. Do you know anyone there?",
        "Tom: Only the recruiter, a woman called Janet Osei who found me on a jobs site.",
        "Maya: Wear the grey suit, and bring the certificate from the logistics course.",
        "Tom: They want me to do a case study on delivery routes in the second round.",
    ]),
    (166, [  # 2
        "Priya: Big news: I'm adopting a dog from the Elmwood animal shelter!",
        "Maya: No way! What kind of dog?",
        "Priya: A three year old beagle called Biscuit, he's very greedy and very sweet.",
        "Leo: Beagles howl, warn your neighbours.",
        "Priya: I pick him up on Saturday, and his first vet check is with Dr Okafor on Monday.",
        "Tom: We can lend you our old dog crate, it's in the cellar.",
        "Priya: The adoption fee was 150 pounds, including the microchip.",
        "Maya: Send pictures the moment he's home.",
    ]),
    (159, [  # 3
        "Priya: Book club is back. First pick is The Glass Orchard by Hana Mori.",
        "Tom: Is that the one about the family farm in Hokkaido?",
        "Priya: That's it, about 380 pages. We meet on the second Sunday of each month.",
        "Maya: Can we do the first meeting at your flat, Priya? You have the nicest sofa.",
        "Priya: Sure, my place at 4 pm, and Tom hosts the one after.",
        "Leo: I'll join by video from Sheffield, if someone props up a laptop.",
    ]),
    (151, [  # 4
        "Maya: Let's sort out the summer trip. I vote Lisbon in July.",
        "Tom: Six nights? I can take that week off if I ask now.",
        "Priya: I'm in, but my budget is about 1,800 euros for everything.",
        "Maya: There's an Airbnb in Alfama with a roof terrace for the three of us.",
        "Tom: I'd like a day trip to Sintra to see the palaces.",
        "Priya: Flights from Manchester look like 230 euros return right now.",
        "Maya: I'll message the Alfama host about the dates, July 10 to 16.",
    ]),
    (144, [  # 5
        "Maya: Bad news, Luigi's double-booked the back room on the 8th.",
        "Priya: Oh no! Is the birthday dinner off?",
        "Maya: No, I moved it to Sakura House on Mill Road, the Japanese place.",
        "Tom: Sakura House confirmed 7:30 pm instead of 7, and they have a private room.",
        "Maya: And two more people are coming, so it's sixteen guests now.",
        "Priya: I'm still bringing the lemon drizzle cake, they said that's fine.",
        "Leo: Japanese food for your thirtieth, good call.",
    ]),
    (137, [  # 6
        "Tom: Northwind called, I got the job!",
        "Maya: I knew it! When do you start?",
        "Tom: April 3rd. They matched the 62,000 and added a travel card.",
        "Priya: Congratulations! How will you get there from your place?",
        "Tom: The number 42 bus goes almost door to door, about 35 minutes.",
        "Leo: First round's on you when I visit.",
        "Tom: I'm handing in my notice at the warehouse on Friday.",
    ]),
    (129, [  # 7
        "Maya: My blue Fiat Panda died on the way to work this morning.",
        "Tom: Again? What is it this time?",
        "Maya: Gary at Fenwick Motors says the clutch is gone. He quoted 430 pounds.",
        "Leo: That car is older than my nephew. Is it worth fixing?",
        "Maya: For now yes, I need it for the commute. Gary can do it by Wednesday.",
        "Priya: I can drive you to work until then, it's on my way.",
    ]),
    (121, [  # 8
        "Priya: I signed up for the Riverside half marathon on May 19th.",
        "Tom: Brave! What time are you aiming for?",
        "Priya: Under 1 hour 55 minutes. I'm running four times a week now.",
        "Maya: Is Biscuit coming on the training runs?",
        "Priya: Only the short ones, beagles aren't built for 18 kilometres.",
        "Leo: Get proper shoes fitted, I ruined my knees in cheap ones.",
        "Priya: I bought trainers at the running shop on Queen Street, 120 pounds.",
    ]),
    (114, [  # 9
        "Maya: Tom and I are finally looking for a bigger flat together.",
        "Priya: Exciting! Any good ones?",
        "Tom: There's a two bedroom on Juniper Lane for 1,350 a month.",
        "Maya: We're viewing it on Saturday at 11, the agent is called Mr Haddad.",
        "Leo: Check for damp, those old terraces on Juniper Lane are known for it.",
        "Tom: It has a small garden, which would be great for barbecues.",
    ]),
    (106, [  # 10
        "Maya: We didn't take the Juniper Lane flat, Leo was right about the damp.",
        "Priya: So what now?",
        "Tom: We signed for a flat at 18 Cedar Court instead, third floor with a balcony.",
        "Maya: The rent is 1,420 a month, a bit more, but it's dry and bright.",
        "Tom: Move-in date is May 1st. The lease runs for two years.",
        "Leo: Cedar Court is near the station, I can stay over when I visit.",
        "Priya: I'm five minutes away from there, Biscuit will visit constantly.",
    ]),
    (98, [  # 11
        "Tom: Change of plan for the summer: flights to Lisbon went up to 400 euros.",
        "Maya: Ugh. What about Porto instead? Flights there are 150 return.",
        "Priya: Porto works for me, it keeps me under budget.",
        "Tom: Then Porto it is, five nights, leaving on July 12th.",
        "Maya: I cancelled the Alfama Airbnb, the host refunded everything.",
        "Priya: I read that the Douro valley is a nice day trip from Porto.",
    ]),
    (90, [  # 12
        "Priya: Biscuit ate an entire sock yesterday and had to go to the emergency vet.",
        "Maya: Oh no, is he alright?",
        "Priya: He's fine now, but the bill was 280 pounds.",
        "Tom: Did Dr Okafor do it?",
        "Priya: No, the out-of-hours clinic on Bridge Road. Dr Okafor checked him after.",
        "Priya: I've also hired a dog walker, Sam, for the days I work late.",
        "Leo: Sam is going to earn every penny with that beagle.",
    ]),
    (82, [  # 13
        "Tom: I finished The Glass Orchard and I hated the ending.",
        "Priya: The grandmother selling the farm? I thought it was brave.",
        "Tom: It came out of nowhere. Anyway, next book?",
        "Priya: The next pick is Salt and Thunder by Irene Vale, it's a sea thriller.",
        "Maya: I'll host this time since we'll have moved by then.",
        "Leo: Make sure the video call works this time, I missed half of the last one.",
    ]),
    (74, [  # 14
        "Maya: Moving day is Saturday. Who can help carry boxes to Cedar Court?",
        "Leo: I'm coming down Friday night, I'll help all day.",
        "Tom: I rented a van from QuickHaul for 95 pounds, pickup at 8 am.",
        "Priya: I can help in the afternoon after my long run.",
        "Maya: We have about forty boxes and the sofa, which barely fits the lift.",
        "Tom: The QuickHaul van has to be back by 6 pm or it costs another day.",
        "Leo: Pizza for the helpers, I'm not carrying a sofa on an empty stomach.",
    ]),
    (66, [  # 15
        "Priya: I ran the Riverside half marathon yesterday! 1 hour 52 minutes and 40 seconds.",
        "Maya: That beats your target by more than two minutes!",
        "Tom: Amazing. Were your legs okay?",
        "Priya: My left calf cramped at kilometre 17 but I pushed through.",
        "Priya: Next goal is the Dublin full marathon in October.",
        "Leo: Full marathon? You're mad. I'll come and cheer in Dublin.",
    ]),
    (58, [  # 16
        "Tom: News from work: Northwind made me team lead for the southern routes.",
        "Maya: Already? You've only been there a few months!",
        "Tom: I'll manage six planners, and my new manager is Farah Quist.",
        "Priya: Does it come with a raise?",
        "Tom: Yes, it goes up to 71,000 from next month.",
        "Leo: Does this mean you'll finally replace that phone?",
    ]),
    (49, [  # 17
        "Maya: I've been learning Portuguese for the Porto trip, I'm on a 40 day streak.",
        "Priya: On that green owl app?",
        "Maya: Yes, and I also booked lessons with a tutor called Ines on Wednesday evenings.",
        "Tom: How much are the lessons?",
        "Maya: 25 pounds an hour, online. She's from Braga, near Porto.",
        "Leo: Teach me how to order a coffee before we go.",
    ]),
    (40, [  # 18
        "Maya: Housewarming at Cedar Court on Saturday the 14th from 6 pm, everyone's invited.",
        "Priya: Can I bring Biscuit? He misses the balcony.",
        "Maya: Of course. Tom is making his smoked brisket.",
        "Tom: I'm starting the brisket at 6 in the morning, it needs twelve hours.",
        "Leo: I'll bring a crate of cider from the farm shop in Sheffield.",
        "Maya: Our neighbour from flat 22 is coming too, she's called Mrs Lindqvist.",
    ]),
    (31, [  # 19
        "Maya: I finally sold the old Fiat Panda, a student paid 2,100 for it.",
        "Leo: More than I expected for that rust bucket.",
        "Maya: And I bought a used green Toyota Yaris from a dealer in Fenwick.",
        "Tom: It's a hybrid, 48,000 miles, and it cost 8,900.",
        "Priya: Does this mean no more clutch emergencies?",
        "Maya: Hopefully. Gary at Fenwick Motors will still do the servicing.",
    ]),
    (22, [  # 20
        "Tom: Porto details are all booked. We're at Hotel Casa Ribeira by the river.",
        "Priya: How much is the hotel per night?",
        "Tom: 110 euros a night for a triple room, breakfast included.",
        "Maya: I booked a port wine cellar tour for the Tuesday, 45 euros each.",
        "Priya: And the Douro valley boat trip on the Thursday?",
        "Tom: Yes, that's booked too, it leaves from the Ribeira pier at 9.",
        "Leo: Bring me back a bottle of the tawny port.",
    ]),
    (14, [  # 21
        "Priya: Dublin marathon is official, my bib number is 4471.",
        "Maya: So exciting! Are you following a plan?",
        "Priya: I have a coach now, Declan, he writes me a 16 week programme.",
        "Tom: What does a week look like?",
        "Priya: Five runs, the long one on Sundays, building to 32 kilometres.",
        "Leo: I booked my flight to Dublin to watch you finish.",
    ]),
    (6, [  # 22
        "Maya: Tom turns 32 in two weeks, I want to plan a surprise.",
        "Priya: A picnic? He loves being outdoors.",
        "Maya: Yes, a surprise picnic at Hollow Park by the boating pond, Saturday at 1.",
        "Leo: I'll bring my guitar and we can sing badly.",
        "Priya: I'll make the chocolate brownies he liked at the housewarming.",
        "Maya: Don't tell him anything, he thinks we're going to IKEA.",
    ]),
    (0, [  # 23
        "Priya: Book club update: we're moving to monthly meetings at the library cafe.",
        "Maya: Good idea, my living room is full of boxes again.",
        "Priya: The next book is Night Ferry by Tomas Berg, we meet on the 3rd.",
        "Tom: I still haven't finished Salt and Thunder.",
        "Leo: The library cafe has awful wifi, I'll never hear anything.",
        "Priya: Then I'll call you on my phone and hold it up, Leo.",
    ]),
]

# (question, [(conversation, turn), ...]): two or more questions per
# conversation, about early and late ones alike. The evidence is the turn or
# turns that hold the answer.
CONVERSATION_QUESTIONS = [
    ("Which restaurant was first chosen for Maya's thirtieth birthday dinner?", [(0, 2)]),
    ("What time did Luigi's originally reserve for the birthday party?", [(0, 3)]),
    ("Who promised to make the cake for Maya's birthday?", [(0, 4)]),
    ("Which firm interviewed Tom for a route planning position?", [(1, 0), (1, 2)]),
    ("What was the name of the recruiter who contacted Tom?", [(1, 4)]),
    ("What breed is Priya's dog and what is he called?", [(2, 2)]),
    ("How much did Priya pay to adopt her dog?", [(2, 6)]),
    ("Which vet saw the beagle for his first check-up?", [(2, 4)]),
    ("Who wrote the first novel the book club read?", [(3, 0)]),
    ("On which day of the month does the book club meet?", [(3, 2)]),
    ("What was Priya's spending limit for the summer holiday?", [(4, 2)]),
    ("Which neighbourhood was the first holiday rental in?", [(4, 3)]),
    ("Why did the birthday dinner have to move away from Luigi's?", [(5, 0)]),
    ("How many people ended up attending Maya's birthday dinner?", [(5, 4)]),
    ("Where was Maya's birthday dinner finally held?", [(5, 2), (5, 3)]),
    ("When did Tom begin working at Northwind?", [(6, 2)]),
    ("How does Tom commute to his new job?", [(6, 4)]),
    ("What was wrong with Maya's old car and what would the repair cost?", [(7, 2)]),
    ("Which race did Priya enter in the spring, and on what date?", [(8, 0)]),
    ("How much did Priya's new running shoes cost?", [(8, 6)]),
    ("What was the monthly rent of the Juniper Lane flat?", [(9, 2)]),
    ("Who was the letting agent for the first flat they viewed?", [(9, 3)]),
    ("What is the address of the flat Maya and Tom rented?", [(10, 2)]),
    ("When did Maya and Tom move into their new home, and how long is the lease?", [(10, 4)]),
    ("Why did the summer holiday destination change?", [(11, 0), (11, 1)]),
    ("What day are they flying out for the summer holiday?", [(11, 3)]),
    ("What did Biscuit swallow that sent him to the emergency vet?", [(12, 0)]),
    ("Who walks Priya's beagle when she works late?", [(12, 5)]),
    ("What did Tom think of how The Glass Orchard ended?", [(13, 0)]),
    ("Which thriller did the book club choose second?", [(13, 3)]),
    ("Which company supplied the moving van and for how much?", [(14, 2)]),
    ("By what time did the moving van have to be returned?", [(14, 5)]),
    ("What was Priya's finishing time in the half marathon?", [(15, 0)]),
    ("Where did Priya get a cramp during her race?", [(15, 3)]),
    ("How many people does Tom manage after his promotion?", [(16, 2)]),
    ("What is Tom's salary after becoming team lead?", [(16, 4)]),
    ("Who teaches Maya Portuguese, and when?", [(17, 2)]),
    ("What is the price of Maya's language lessons?", [(17, 4)]),
    ("What is Tom cooking for the housewarming party?", [(18, 2), (18, 3)]),
    ("Which neighbour was invited to the housewarming?", [(18, 5)]),
    ("How much money did Maya get for her old Fiat?", [(19, 0)]),
    ("What car does Maya drive now?", [(19, 2)]),
    ("Which hotel are they staying at in Porto?", [(20, 0)]),
    ("What does the port wine tour cost per person?", [(20, 3)]),
    ("What is Priya's race number for the Dublin marathon?", [(21, 0)]),
    ("Who is coaching Priya for the full marathon?", [(21, 2)]),
    ("Where is the surprise party for Tom's birthday going to be?", [(22, 2)]),
    ("What does Tom believe they are doing on the day of his surprise?", [(22, 5)]),
    ("Where will the book club meet from now on?", [(23, 0)]),
    ("What is the book club reading next, and who wrote it?", [(23, 2)]),
]


# ---------------------------------------------------------------------------
# Many owners: each agent's favourite food, home city and ten other notes,
# written in the first person, so that only the owner tells them apart.

OWNER_FOODS = ["ramen", "lasagne", "paella", "sushi", "pierogi", "tacos", "pho", "goulash",
               "falafel", "moussaka", "dumplings", "risotto", "pad thai", "bibimbap",
               "shakshuka", "fish and chips", "chicken tikka masala", "ratatouille", "gnocchi",
               "jollof rice", "pelmeni", "empanadas", "laksa", "couscous", "ceviche",
               "bratwurst", "dal makhani", "poutine", "katsu curry", "arancini", "borscht",
               "feijoada", "kimchi stew", "souvlaki", "burritos", "tagine", "nasi goreng",
               "carbonara", "okonomiyaki", "cassoulet", "haggis", "pastel de nata"]
OWNER_CITIES = ["Lyon", "Porto", "Gdansk", "Bergen", "Ghent", "Turin", "Seville", "Leeds",
                "Tallinn", "Utrecht", "Graz", "Bologna", "Aarhus", "Cork", "Brno", "Nantes",
                "Malmo", "Bilbao", "Split", "Lucerne", "Riga", "Vilnius", "Cluj", "Salzburg",
                "Bordeaux", "Edinburgh", "Basel", "Leipzig", "Antwerp", "Tampere", "Ljubljana",
                "Krakow", "Toulouse", "Genoa", "Galway", "Rotterdam", "Dresden", "Coimbra",
                "Uppsala", "Trieste", "Innsbruck", "Plovdiv"]
FOOD_TEXTS = ["My favourite food is {food}.", "I love {food} more than any other dish.",
              "If I could eat one thing forever it would be {food}."]
CITY_TEXTS = ["I live in {city}.", "My home is a flat in {city}.",
              "I have lived in {city} for years."]
NOTE_TEXTS = [
    "I have a dentist appointment on {day} at {hour}.",
    "My sister is visiting me in {month}.",
    "I need to renew my passport before {month}.",
    "I am reading a novel about {topic}.",
    "My manager asked me to prepare a report on {topic} by {day}.",
    "I started a pottery class on {day} evenings.",
    "My gym membership costs {n} euros a month.",
    "I want to learn more about {topic} this year.",
    "I lent my bicycle to a neighbour on {day}.",
    "My train to work leaves at {hour} every morning.",
    "I bought a new laptop for {n}0 euros.",
    "I promised to call my grandmother on {day}.",
    "My favourite podcast is about {topic}.",
    "I am saving money for a trip in {month}.",
]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August",
          "September", "October", "November", "December"]
TOPICS = ["space travel", "medieval castles", "jazz history", "urban gardening", "climate policy",
          "ancient Rome", "machine learning", "deep sea creatures", "chess openings",
          "the stock market", "volcanoes", "Nordic design"]


def owner_notes(i, seed=11):
    """The twelve notes of agent i: (food text, city text, [ten other notes])."""
    rng = random.Random(seed * 1000 + i)
    food = FOOD_TEXTS[i % len(FOOD_TEXTS)].format(food=OWNER_FOODS[i % len(OWNER_FOODS)])
    city = CITY_TEXTS[i % len(CITY_TEXTS)].format(city=OWNER_CITIES[i % len(OWNER_CITIES)])
    notes = []
    for template in rng.sample(NOTE_TEXTS, 10):
        hour = f"{rng.randint(6, 18)}:{rng.choice(['00', '15', '30', '45'])}"
        notes.append(template.format(day=rng.choice(DAYS), hour=hour, month=rng.choice(MONTHS),
                                     topic=rng.choice(TOPICS), n=rng.randint(12, 99)))
    return food, city, notes
